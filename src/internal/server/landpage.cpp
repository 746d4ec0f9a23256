/*
 * Renders the landing page once into a string and then serves that string for the root path.
 * NewLandingPage picks the style sheet, gathers the values and has RenderLandingPage fill the
 * template; a handler exists only if that succeeded, so serving does no formatting.
 */
#include "internal/server/landpage.hpp"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "assets/embedded.hpp"

namespace mailgauge::server {
namespace {

// One item of the page's list; its leading line break and tabs are the page's indentation.
constexpr std::string_view kLinkItem = "\n\t\t<li><a href=\"{}\">{}</a></li>";

}  // namespace

namespace detail {
utils::Result<std::string> RenderLandingPage(std::string_view page, const LandingPageConfig& data) {
  std::string links;
  for (const auto& l : data.Links) fmt::format_to(std::back_inserter(links), kLinkItem, l.Address, l.Text);
  try {
    // The template is parsed at run time, so an unknown field or a stray brace in it throws and
    // becomes the error below. Literal braces in the page must be doubled; braces inside the
    // values, as in CSS rules, are inserted untouched.
    return fmt::format(fmt::runtime(page), fmt::arg("name", data.Name), fmt::arg("css", data.CSS),
                       fmt::arg("links", links), fmt::arg("version", data.Version));
  } catch (const fmt::format_error& e) {
    return utils::Error(fmt::format("landing page: {}", e.what()));
  }
}
}  // namespace detail

utils::Result<LandingPageHandler> NewLandingPage(std::string_view css, std::string_view name,
                                                 std::vector<LandingPageLinks> links, std::string_view version) {
  LandingPageConfig data{std::string(css.empty() ? assets::kLandingPageStyle : css), std::string(name),
                         std::move(links), std::string(version)};
  auto page = detail::RenderLandingPage(assets::kLandingPage, data);
  if (!page) return page.error();
  return LandingPageHandler(std::move(page).value());
}

void LandingPageHandler::ServeHTTP(web::ResponseWriter& w, const web::Request& r) const {
  if (r.Path != "/") {
    web::NotFound(w, r);
    return;
  }
  w.Header().Set("Content-Type", "text/html; charset=UTF-8");
  (void)w.Write(landing_page_);
}

}  // namespace mailgauge::server
