/*
 * Drives a Router directly, with no socket, and then the path, address, target and header helpers
 * on their own. makeRequest parses a target into a Request, the Router picks a handler or answers
 * by itself, and a RecordingWriter keeps the status, sent headers and body for the checks. The
 * RouterTest fixture registers overlapping patterns before each of its tests; the plain Router
 * tests start from an empty table, so they control exactly what can match.
 */
#include "platform/web/router.hpp"

#include <gtest/gtest.h>

#include "platform/web/url.hpp"
#include "support/recording_writer.hpp"

namespace mailgauge::web {
namespace {

using mailgauge::testing::RecordingWriter;

// ParseTarget derives the path fields from Target, so it must run after the assignments. A target
// that does not parse is reported through EXPECT, yet the request is still returned and the test
// goes on.
Request makeRequest(std::string method, std::string target, std::string host = "localhost:9107", int minor = 1) {
  Request r;
  r.Method = std::move(method);
  r.Target = std::move(target);
  r.Host = std::move(host);
  r.VersionMinor = minor;
  EXPECT_TRUE(detail::ParseTarget(r)) << r.Target;
  return r;
}

// The text is captured by value, so the handler owns it long after this call has returned. Its
// body tells a test which pattern won.
Handler says(std::string text) {
  return [text](ResponseWriter& w, const Request&) { (void)w.Write(text); };
}

// The patterns overlap on purpose: /sub/deep/exact also lies under /, /sub/ and /sub/deep/, so the
// reply shows which rule took precedence. Only /metrics is registered as blocking, which the
// dispatch test relies on.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router_.Handle("/", says("root")));
    ASSERT_TRUE(router_.Handle("/metrics", says("metrics"), Dispatch::kBlocking));
    ASSERT_TRUE(router_.Handle("/sub/", says("sub")));
    ASSERT_TRUE(router_.Handle("/sub/deep/", says("deep")));
    ASSERT_TRUE(router_.Handle("/sub/deep/exact", says("exact")));
    ASSERT_TRUE(router_.Handle("example.com/", says("host")));
  }
  Router router_;
};

TEST_F(RouterTest, RoutesAndRedirects) {
  struct Case {
    std::string name, method, target, host;
    int status;
    // Compared in each case, so an empty value requires that a 200 reply has no redirect target.
    std::string location;  // for redirects
    // Empty means the body is not compared by the table; redirects for methods other than GET are
    // still checked to have none.
    std::string body;
  };
  // Example: /a/../metrics?x=1&y=2 cleans to /metrics and gets its query back, with & escaped only
  // inside the HTML note. /metrics/ reaches root because a pattern without a trailing slash
  // matches that one path, while /sub is redirected because /sub/ is registered.
  const Case cases[] = {
      {"exact", "GET", "/metrics", "localhost", 200, "", "metrics"},
      {"subtree under root", "GET", "/metrics/", "localhost", 200, "", "root"},
      {"subtree", "GET", "/sub/x", "localhost", 200, "", "sub"},
      {"longest subtree wins", "GET", "/sub/deep/x/y", "localhost", 200, "", "deep"},
      {"exact beats subtree", "GET", "/sub/deep/exact", "localhost", 200, "", "exact"},
      {"host pattern with port stripped", "GET", "/anything", "example.com:9107", 200, "", "host"},
      {"host pattern beats plain one", "GET", "/metrics", "example.com", 200, "", "host"},
      {"other host", "GET", "/anything", "other.org", 200, "", "root"},
      {"doubled slash", "GET", "//metrics", "localhost", 301, "/metrics",
       "<a href=\"/metrics\">Moved Permanently</a>.\n\n"},
      {"dot dot with query kept", "GET", "/a/../metrics?x=1&y=2", "localhost", 301, "/metrics?x=1&y=2",
       "<a href=\"/metrics?x=1&amp;y=2\">Moved Permanently</a>.\n\n"},
      {"trailing slash kept", "GET", "/./sub/./", "localhost", 301, "/sub/", ""},
      {"missing leading slash", "GET", "metrics", "localhost", 301, "/metrics", ""},
      {"directory without slash", "GET", "/sub?q=1", "localhost", 301, "/sub/?q=1", ""},
      {"nested directory without slash", "GET", "/sub/deep", "localhost", 301, "/sub/deep/", ""},
      {"redirect escapes the path", "GET", "/x%20y/./", "localhost", 301, "/x%20y/", ""},
      {"HEAD redirect has no body", "HEAD", "//metrics", "localhost", 301, "/metrics", ""},
      {"POST redirect has no body", "POST", "//metrics", "localhost", 301, "/metrics", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    router_.ServeHTTP(w, makeRequest(c.method, c.target, c.host));
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Sent().Get("Location"), c.location);
    if (c.status == 301) {
      // Only GET and HEAD get the HTML note's type; only GET gets the note.
      EXPECT_EQ(w.Sent().Get("Content-Type"), c.method == "POST" ? "" : "text/html; charset=utf-8");
      if (c.method != "GET") {
        EXPECT_EQ(w.Body(), "");
      }
    }
    if (!c.body.empty()) {
      EXPECT_EQ(w.Body(), c.body);
    }
  }
}

TEST_F(RouterTest, AsteriskTargetIsBadRequest) {
  for (int minor : {0, 1}) {
    SCOPED_TRACE(minor);
    RecordingWriter w;
    // makeRequest expects * to parse, so the 400 comes from the router and not from the target
    // parser.
    router_.ServeHTTP(w, makeRequest("OPTIONS", "*", "localhost", minor));
    EXPECT_EQ(w.Status(), 400);
    EXPECT_EQ(w.Body(), "");
    // HTTP/1.0 closes by default, so only the 1.1 reply has to announce it.
    EXPECT_EQ(w.Sent().Get("Connection"), minor == 1 ? "close" : "");
  }
}

TEST_F(RouterTest, DispatchFollowsTheMatchedHandler) {
  EXPECT_EQ(router_.DispatchFor(makeRequest("GET", "/metrics")), Dispatch::kBlocking);
  // The router's own replies never wait on a blocking handler.
  EXPECT_EQ(router_.DispatchFor(makeRequest("GET", "//metrics")), Dispatch::kInline);
  EXPECT_EQ(router_.DispatchFor(makeRequest("GET", "/")), Dispatch::kInline);
}

TEST(Router, NoMatchIsStandardNotFound) {
  // No / pattern here: in the fixture it would catch /nothing and hide the 404.
  Router router;
  ASSERT_TRUE(router.Handle("/metrics", says("metrics")));
  RecordingWriter w;
  router.ServeHTTP(w, makeRequest("GET", "/nothing"));
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "404 page not found\n");
  EXPECT_EQ(w.Sent().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Sent().Get("X-Content-Type-Options"), "nosniff");
}

TEST(Router, RefusesBadRegistrations) {
  Router router;
  ASSERT_TRUE(router.Handle("/metrics", says("a")));
  struct Case {
    std::string pattern;
    Handler handler;
    std::string error;
  };
  // The second row depends on /metrics having been registered above. The last uses a free pattern,
  // so the null handler is its only fault.
  const Case cases[] = {
      {"", says("x"), "http: invalid pattern"},
      {"/metrics", says("b"), "http: multiple registrations for /metrics"},
      {"/other", nullptr, "http: nil handler"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto st = router.Handle(c.pattern, c.handler);
    // ASSERT stops here if the registration was accepted, before the next line asks for an error.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
  // The refused duplicate did not replace the first handler.
  RecordingWriter w;
  router.ServeHTTP(w, makeRequest("GET", "/metrics"));
  EXPECT_EQ(w.Body(), "a");
}

// A trailing slash survives (//a//b// gives /a/b/) but a trailing dot leaves none. Dot-dot cannot
// climb above the root, and three dots are an ordinary name.
TEST(Url, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},         {"/", "/"},         {"a/b", "/a/b"},     {"//a//b//", "/a/b/"},    {"/a/./b/.", "/a/b"},
      {"/a/b/..", "/a"}, {"/../../a", "/a"}, {"/a/../..//", "/"}, {"/a/.../b", "/a/.../b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::CleanPath(in), want) << in;
}

TEST(Url, SplitHostPort) {
  struct Case {
    std::string in, host, port, error;
  };
  const Case cases[] = {
      {"0.0.0.0:9107", "0.0.0.0", "9107", ""},
      {":9107", "", "9107", ""},
      {"[::]:9107", "::", "9107", ""},
      {":::9107", "", "", "address :::9107: too many colons in address"},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"[::1:9107", "", "", "address [::1:9107: missing ']' in address"},
      {"[::1]9107", "", "", "address [::1]9107: missing port in address"},
      {"a]b:1", "", "", "address a]b:1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = detail::SplitHostPort(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(hp);
      EXPECT_EQ(hp.error().Text(), c.error);
      // Host and port are compared only for addresses that split.
      continue;
    }
    ASSERT_TRUE(hp) << hp.error().Text();
    EXPECT_EQ(hp->Host, c.host);
    EXPECT_EQ(hp->Port, c.port);
  }
}

TEST(Url, ParseTarget) {
  Request r;
  r.Method = "GET";
  // An absolute target overrides the host, port included. Path holds the decoded %2F as a slash,
  // so only RawPath can still tell it from a separator.
  r.Target = "http://example.com:80/a%2Fb%20c?q=%zz";
  ASSERT_TRUE(detail::ParseTarget(r));
  EXPECT_EQ(r.Host, "example.com:80");
  EXPECT_EQ(r.Path, "/a/b c");
  EXPECT_EQ(r.RawPath, "/a%2Fb%20c");
  EXPECT_EQ(r.RawQuery, "q=%zz");  // the query is not decoded here

  r.Target = "/x%zzy";
  auto st = detail::ParseTarget(r);
  ASSERT_FALSE(st);
  // The message quotes just the bad escape, not the whole target.
  EXPECT_EQ(st.error().Text(), "invalid URL escape \"%zz\"");
}

TEST(Headers, CaseInsensitiveAndCanonical) {
  Headers h;
  h.Add("content-type", "a");
  h.Add("X-Other", "1");
  h.Add("CONTENT-TYPE", "b");
  EXPECT_EQ(h.Get("Content-Type"), "a");
  EXPECT_EQ(h.Joined("Content-Type"), "a, b");  // repeated fields read as one list
  EXPECT_EQ(h.Joined("Accept"), "");
  // Set folds both Content-Type fields into the first one's place: three fields become two, and
  // X-Other stays second.
  h.Set("Content-type", "c");
  ASSERT_EQ(h.Fields().size(), 2u);
  EXPECT_EQ(h.Fields()[0], (std::pair<std::string, std::string>{"Content-Type", "c"}));
  h.Del("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
}

}  // namespace
}  // namespace mailgauge::web
