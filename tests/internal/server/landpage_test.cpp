/*
 * Checks the landing page at two levels: the handler built from a style, a name, links and a
 * version, and the template step beneath it. Small helpers build the usual page, fetch it with the
 * reply's status and type checked, and find text in it. The tests then look at the order of the
 * parts, at which paths get the page, and at how values and braces are inserted.
 */
#include "internal/server/landpage.hpp"

#include <gtest/gtest.h>

#include "assets/embedded.hpp"
#include "internal/server/fake_http.hpp"

namespace mailgauge::server {
namespace {

using fake::MakeRequest;
using mailgauge::testing::RecordingWriter;

LandingPageHandler servicePage(std::string_view metricsPath = "/metrics") {
  auto page = NewLandingPage(
      "", "mailgauge",
      {LandingPageLinks{std::string(metricsPath), "Metrics"}, LandingPageLinks{"/healthz", "Health Check"}}, "1.0.0");
  // ASSERT needs a function returning void, so the helper can only use EXPECT before it moves the
  // handler out.
  EXPECT_TRUE(page.ok()) << page.error().Text();
  return std::move(page).value();
}

std::string get(const LandingPageHandler& h, const char* method = "GET", const char* path = "/") {
  RecordingWriter w;
  h.ServeHTTP(w, MakeRequest(method, path));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Sent().Get("Content-Type"), "text/html; charset=UTF-8");
  return w.Body();
}

// Position of needle in page, failing the test when it is missing.
size_t at(const std::string& page, std::string_view needle) {
  const size_t pos = page.find(needle);
  // A miss does not stop the test: the caller goes on with npos, the largest size_t.
  EXPECT_NE(pos, std::string::npos) << "missing: " << needle;
  return pos;
}

TEST(LandingPageTest, ServicePageHasTitleLinksAndVersion) {
  // A path other than the default shows that the link comes from the argument.
  const std::string page = get(servicePage("/stats"));
  EXPECT_TRUE(page.starts_with("\n<!DOCTYPE html>")) << page.substr(0, 40);
  at(page, R"(<meta charset="UTF-8">)");
  at(page, R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)");
  at(page, R"(<link rel="icon" type="image/x-icon" href="/favicon.ico">)");
  at(page, "<title>mailgauge</title>");
  at(page, "<style>\n" + std::string(assets::kLandingPageStyle));

  const size_t h1 = at(page, "<h1>mailgauge</h1>");
  const size_t metrics = at(page, R"(<li><a href="/stats">Metrics</a></li>)");
  const size_t health = at(page, R"(<li><a href="/healthz">Health Check</a></li>)");
  const size_t version = at(page, R"(<p class="version">Version: 1.0.0</p>)");
  EXPECT_LT(h1, metrics);
  EXPECT_LT(metrics, health);
  EXPECT_LT(health, version);
  // The search starts one past the version paragraph so as not to find that paragraph again.
  EXPECT_EQ(page.find("<p", version + 1), std::string::npos) << "the version paragraph is the last one";
}

TEST(LandingPageTest, EveryMethodOnRootGetsThePage) {
  const auto h = servicePage();
  const std::string want = get(h);
  for (const char* method : {"POST", "HEAD", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(get(h, method), want);
  }
}

// The handler itself tells the root from other paths, by exact match: even a double slash is
// refused. This matters because the router hands it the paths that no other route takes, as the
// routes tests show.
TEST(LandingPageTest, OtherPathsGetThe404Reply) {
  const auto h = servicePage();
  for (const char* path : {"/index.html", "/foo", "/metrics/", "/metrics/x", "//", "/favicon.ico/"}) {
    SCOPED_TRACE(path);
    RecordingWriter w;
    h.ServeHTTP(w, MakeRequest("GET", path));
    EXPECT_EQ(w.Status(), 404);
    EXPECT_EQ(w.Sent().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Sent().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.Body(), "404 page not found\n");
  }
}

TEST(LandingPageTest, ValuesAreInsertedUnescaped) {
  // Values go in as markup, so a caller who wants literal text has to escape it first. In the link
  // the quotes of the value stay, and the template's closing quote follows them, hence the two in
  // a row.
  auto page = NewLandingPage("h1{color:red}", "<i>A&B</i>", {LandingPageLinks{"/m?a=1&b=\"2\"", "<b>M</b>"}}, "1<2>&3");
  ASSERT_TRUE(page.ok()) << page.error().Text();
  const std::string body = get(*page);
  at(body, "<title><i>A&B</i></title>");
  at(body, "<h1><i>A&B</i></h1>");
  at(body, R"(<a href="/m?a=1&b="2"">)");
  at(body, "<b>M</b></a>");
  at(body, "Version: 1<2>&3</p>");
  // A given style sheet replaces the built-in one.
  at(body, "h1{color:red}");
  EXPECT_EQ(body.find(assets::kLandingPageStyle), std::string::npos);
}

TEST(LandingPageTest, NoLinksGivesAnEmptyList) {
  auto page = NewLandingPage("", "mailgauge", {}, "1.0.0");
  ASSERT_TRUE(page.ok());
  const std::string body = get(*page);
  const size_t ul = at(body, "<ul>");
  const size_t end = at(body, "</ul>");
  // Skips the four characters of the opening tag; npos then means that just blanks lie between the
  // tags.
  EXPECT_EQ(body.substr(ul + 4, end - ul - 4).find_first_not_of(" \t\n"), std::string::npos);
}

// The whole page, byte for byte, as browsers and the end-to-end golden files have it.
TEST(RenderLandingPageTest, PageBytes) {
  // The members are filled by position: style, name, links, version. One-letter values make it
  // plain where each ends up.
  const LandingPageConfig data{"c", "n", {{"/a", "A"}, {"/b", "B"}}, "v"};
  auto got = detail::RenderLandingPage(assets::kLandingPage, data);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got,
            "\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n"
            "\t<meta charset=\"UTF-8\">\n"
            "\t<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
            "\t<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
            "\t<title>n</title>\n\t<style>\nc\n\t</style>\n</head>\n<body>\n\t<h1>n</h1>\n"
            "\t<ul>\n\t\t<li><a href=\"/a\">A</a></li>\n\t\t<li><a href=\"/b\">B</a></li>\n\t</ul>\n"
            "\t<p class=\"version\">Version: v</p>\n</body>\n</html>\n");
}

// Braces in the values are text, not fields; a broken page asset is an error, not an exception.
TEST(RenderLandingPageTest, BracesAndBrokenPages) {
  const LandingPageConfig data{"a{b}", "{name}", {{"/{x}", "{}"}}, "{0}"};
  // Inserted text is not scanned again, so {0} as a version comes out as it went in. Each link
  // brings its own leading newline and two tabs.
  auto got = detail::RenderLandingPage("{css}|{name}|{links}|{version}", data);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "a{b}|{name}|\n\t\t<li><a href=\"/{x}\">{}</a></li>|{0}");
  // The three pages have an unclosed field, an unknown field and a stray closing brace.
  for (const char* page : {"{name", "{nope}", "}"}) {
    SCOPED_TRACE(page);
    auto broken = detail::RenderLandingPage(page, data);
    ASSERT_FALSE(broken.ok());
    EXPECT_TRUE(broken.error().Text().starts_with("landing page: ")) << broken.error().Text();
  }
}

}  // namespace
}  // namespace mailgauge::server
