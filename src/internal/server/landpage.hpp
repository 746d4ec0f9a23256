#pragma once
// The landing page at "/": a small styled HTML page rendered once at set-up and
// served from memory.

#include <string>
#include <string_view>
#include <vector>

#include "platform/web/http.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::server {

// One link of the page's list.
struct LandingPageLinks {
  std::string Address;  // the link target
  std::string Text;     // the label
};

// What the page is rendered from. An empty CSS means the built-in style sheet.
struct LandingPageConfig {
  std::string CSS;
  std::string Name;
  std::vector<LandingPageLinks> Links;
  std::string Version;
};

// Holds the rendered page; immutable, so any number of threads may serve it.
class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landing_page_(std::move(page)) {}

  // "/" gets the page (any method); every other path the standard 404 reply.
  // Write errors are ignored: the client has gone.
  void ServeHTTP(web::ResponseWriter& w, const web::Request& r) const;

 private:
  std::string landing_page_;
};

// Renders the built-in page once. Values go in as they are (no HTML escaping),
// so markup in a name or version stays markup. Fails only on a broken page asset.
utils::Result<LandingPageHandler> NewLandingPage(std::string_view css, std::string_view name,
                                                 std::vector<LandingPageLinks> links, std::string_view version);

namespace detail {
// Fills the page's {name}, {css}, {links} and {version} (fmt's named fields) from
// data; the links become one list item each.
utils::Result<std::string> RenderLandingPage(std::string_view page, const LandingPageConfig& data);
}  // namespace detail

}  // namespace mailgauge::server
