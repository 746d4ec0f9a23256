/*
 * Checks how the service's routes are put together: configured headers, basic auth, rate limit,
 * request counter and handlers. A fixture supplies simple handlers, optionally writes a web config
 * file, and composes everything into one router, which the tests then call directly. Besides
 * replies, they check on which kind of thread the router wants a request served, and which answers
 * reach the metrics counter. A request has to pass the password check before it can use up a rate
 * limit token, and both before it is counted.
 */
#include "internal/server/routes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "fake_http.hpp"
#include "support/recording_sink.hpp"
#include "internal/server/ratelimit_middleware.hpp"
#include "platform/web/router.hpp"
#include "support/temp_dir.hpp"

namespace mailgauge::server {
namespace {

using mailgauge::testing::RecordingSink;
using mailgauge::testing::RecordingWriter;

constexpr const char* kAliceHash = "$2y$04$g2R.BwMSRTWRBX1YupzUJeb04ULIdr5S1bpBy8VgYnf4BFnriY0bu";  // alice123
constexpr const char* kRight = "Basic YWxpY2U6YWxpY2UxMjM=";
constexpr const char* kWrong = "Basic YWxpY2U6d3Jvbmc=";

// The handler owns its copy of the text, so it can outlive the call that made it.
web::Handler answer(std::string body) {
  return [body = std::move(body)](web::ResponseWriter& w, const web::Request&) { (void)w.Write(body); };
}

// The service's routes as set-up composes them, with stand-in handlers.
class RoutesTest : public ::testing::Test {
 protected:
  // The rate limit, counter, refusal handler and web config are left at their defaults; a test
  // that needs one sets it on the returned value before composing.
  Routes routes() {
    return Routes{
        .MetricsPath = "/metrics",
        .Healthz = answer("ok"),
        .Metrics =
            [](web::ResponseWriter& w, const web::Request&) {
              w.Header().Set("X-Frame-Options", "sameorigin");  // the handler has the last word
              (void)w.Write("metrics");
            },
        .LandingPage = answer("home"),
        .Favicon = answer("icon"),
    };
  }
  // The file must be written before it is opened, and the source goes into the parts before
  // Compose takes them. A failed ASSERT leaves just this helper, not the test that called it.
  void useFile(const std::string& text, Routes parts) {
    testing::WriteFile(path_, text);
    auto src = webconfig::Source::Open(path_, nullptr);
    ASSERT_TRUE(src.ok()) << src.error().Text();
    parts.WebConfig = std::move(src).value();
    ASSERT_TRUE(Compose(router_, std::move(parts)).ok());
  }
  void useFile(const std::string& text) { useFile(text, routes()); }
  // A null authorization means that the header is absent, which differs from one holding a bare
  // scheme.
  web::Request request(const std::string& target, const char* authorization) {
    auto r = fake::MakeRequest("GET", target);
    if (authorization) r.Header.Set("Authorization", authorization);
    return r;
  }

  // The order of these members matters: path_ is initialised from dir_.
  testing::TempDir dir_;
  std::string path_ = dir_.File("web.yml");
  web::Router router_;
};

TEST_F(RoutesTest, EveryPathAsksAndConfiguredHeadersGoOnEveryReply) {
  useFile(std::string("basic_auth_users:\n  alice: ") + kAliceHash +
          "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  struct Case {
    const char* target;
    const char* authorization;
    int status;
    const char* frame_options;
  };
  // The password check comes ahead of routing: without credentials, an unknown path and the target
  // * get 401, and * gets its 400 only once the password is right. The metrics row shows that
  // configured headers are set before the handler runs, since the handler's value replaces them.
  const Case cases[] = {
      {"/", kRight, 200, "deny"},         {"/metrics", kRight, 200, "sameorigin"},
      {"*", kRight, 400, "deny"},         {"/", kWrong, 401, "deny"},
      {"/metrics", nullptr, 401, "deny"}, {"/nope", nullptr, 401, "deny"},
      {"*", nullptr, 401, "deny"},        {"/", "Basic", 401, "deny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " with " + (c.authorization ? c.authorization : "no header"));
    RecordingWriter w;
    auto r = request(c.target, c.authorization);
    router_.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Sent().Get("X-Frame-Options"), c.frame_options);
    if (c.status == 401) {
      EXPECT_EQ(w.Sent().Get("WWW-Authenticate"), "Basic");
      EXPECT_EQ(w.Sent().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Body(), "Unauthorized\n");
    } else {
      EXPECT_FALSE(w.Sent().Has("WWW-Authenticate"));
    }
  }
}

TEST_F(RoutesTest, PasswordChecksLeaveTheIoThreadsUntilCached) {
  useFile(std::string("basic_auth_users:\n  alice: ") + kAliceHash + "\n");
  EXPECT_EQ(router_.DispatchFor(request("/", kRight)), web::Dispatch::kBlocking) << "bcrypt ahead";
  EXPECT_EQ(router_.DispatchFor(request("/", nullptr)), web::Dispatch::kInline) << "nothing to check";
  RecordingWriter w;
  // Serving the request once runs the password check and stores its success, which is what changes
  // the next answer for the same header.
  router_.ServeHTTP(w, request("/", kRight));
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(router_.DispatchFor(request("/", kRight)), web::Dispatch::kInline) << "cached";
  // The cached password does not help here: the metrics route asks for a blocking thread by
  // itself.
  EXPECT_EQ(router_.DispatchFor(request("/metrics", kRight)), web::Dispatch::kBlocking) << "the route's own";
}

TEST_F(RoutesTest, WithoutUsersOnlyHeaders) {
  useFile("http_server_config:\n  headers:\n    Strict-Transport-Security: max-age=60\n");
  RecordingWriter w;
  router_.ServeHTTP(w, request("/", nullptr));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Sent().Get("Strict-Transport-Security"), "max-age=60");
  EXPECT_EQ(router_.DispatchFor(request("/", nullptr)), web::Dispatch::kInline);
}

TEST_F(RoutesTest, EachPathReachesItsHandlerOnItsThreads) {
  ASSERT_TRUE(Compose(router_, routes()).ok());
  struct Case {
    const char* target;
    const char* body;
    web::Dispatch dispatch;
  };
  // A path without a route goes to the landing page handler, which in the service answers it with
  // 404 itself.
  const Case cases[] = {
      {"/healthz", "ok", web::Dispatch::kInline},     {"/metrics", "metrics", web::Dispatch::kBlocking},
      {"/", "home", web::Dispatch::kInline},          {"/favicon.ico", "icon", web::Dispatch::kInline},
      {"/elsewhere", "home", web::Dispatch::kInline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RecordingWriter w;
    router_.ServeHTTP(w, request(c.target, nullptr));
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(router_.DispatchFor(request(c.target, nullptr)), c.dispatch);
  }
}

TEST_F(RoutesTest, AMetricsPathTakenOrEmptyIsRefusedByName) {
  for (const char* path : {"/healthz", "/", "/favicon.ico", ""}) {
    SCOPED_TRACE(path);
    // A fresh router for each path, so that routes from an earlier round cannot be the cause of
    // the refusal.
    web::Router router;
    Routes parts = routes();
    parts.MetricsPath = path;
    auto st = Compose(router, std::move(parts));
    ASSERT_FALSE(st.ok());
    std::string want = "cannot serve \"";
    want.append(path).append("\": ");
    EXPECT_TRUE(st.error().Text().starts_with(want)) << st.error().Text();
  }
}

// The request counter counts what the metrics handler answered: a request turned
// away by basic auth or by the rate limit never reaches it and is not counted.
TEST_F(RoutesTest, TheRequestCounterCountsOnlyTheMetricsHandlersAnswers) {
  // One token and an hour's interval: the second accepted scrape is certain to be refused.
  auto limiter = ratelimit::NewRateLimiter(std::chrono::hours(1), 1);
  ASSERT_TRUE(limiter.ok());
  auto counts = std::make_shared<HandlerMetrics>("1.0.0");
  Routes parts = routes();
  parts.RateLimit = Ratelimit(*limiter, std::chrono::hours(1), 1);
  parts.HandlerMetrics = counts;
  useFile(std::string("basic_auth_users:\n  alice: ") + kAliceHash + "\n", std::move(parts));

  struct Case {
    const char* target;
    const char* authorization;
    int status;
  };
  // The wrong password comes first to show that it costs no token; otherwise the next row would
  // get 429 instead of 200. The health check passes after the token is gone, as the limit covers
  // the metrics route.
  const Case cases[] = {
      {"/metrics", kWrong, 401},  {"/metrics", kRight, 200}, {"/metrics", kRight, 429},
      {"/metrics", nullptr, 401}, {"/healthz", kRight, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " with " + (c.authorization ? c.authorization : "no header"));
    RecordingWriter w;
    router_.ServeHTTP(w, request(c.target, c.authorization));
    EXPECT_EQ(w.Status(), c.status);
  }

  RecordingSink seen;
  counts->Collect(seen);
  std::map<std::string, double> requests;
  for (const auto& [key, value] : seen.Values()) {
    // Drops the in-flight gauge and the build information, leaving the counters by status.
    if (key.starts_with("promhttp_metric_handler_requests_total")) requests[key] = value;
  }
  // There is no 429 entry at all, not even a zero: that series appears only when the metrics
  // handler itself answers 429, as in the instrument test.
  EXPECT_EQ(requests, (std::map<std::string, double>{
                          {"promhttp_metric_handler_requests_total{code=200}", 1},
                          {"promhttp_metric_handler_requests_total{code=500}", 0},
                          {"promhttp_metric_handler_requests_total{code=503}", 0},
                      }));
}

// A scrape the server had no thread for, or no password check for, is answered by
// the metrics route and counted with the handler's own 503s; other paths get the
// plain refusal, uncounted. Configured headers still go on a password check's refusal.
TEST_F(RoutesTest, RefusalsForWantOfAThreadOrAPasswordCheckAreCountedWithTheHandlers) {
  auto counts = std::make_shared<HandlerMetrics>("1.0.0");
  Routes parts = routes();
  parts.HandlerMetrics = counts;
  // Takes the place of the plain refusal on the metrics path; its different text shows which of
  // the two answered.
  parts.MetricsRefused = [](web::ResponseWriter& w, const web::Request&) { web::Error(w, "no thread", 503); };
  useFile(std::string("basic_auth_users:\n  alice: ") + kAliceHash +
              "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n",
          std::move(parts));
  struct Case {
    const char* name;
    const char* target;
    bool password_check;  // else no thread: the server's refusal
    const char* body;
  };
  const Case cases[] = {
      {"no thread", "/metrics", false, "no thread\n"},
      {"no thread", "/healthz", false, "Service Unavailable\n"},
      // A check whose client is gone gets no bcrypt run, as one that found none free.
      {"no password check", "/metrics", true, "no thread\n"},
      {"no password check", "/healthz", true, "Service Unavailable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.target);
    RecordingWriter w;
    if (c.password_check) {
      w.client_gone = true;
      // The credentials have to be present and not yet cached, so that a password check is due.
      // Without a header the answer would be 401 straight away.
      router_.ServeHTTP(w, request(c.target, kWrong));
      EXPECT_EQ(w.Sent().Get("X-Frame-Options"), "deny");
    } else {
      router_.ServeRefused(w, request(c.target, nullptr));
    }
    EXPECT_EQ(w.Status(), 503);
    EXPECT_EQ(w.Body(), c.body);
  }
  RecordingSink seen;
  counts->Collect(seen);
  // One refusal of each kind on the metrics path makes 2; the two on the health path add nothing.
  EXPECT_EQ(seen.Values()["promhttp_metric_handler_requests_total{code=503}"], 2);
}

}  // namespace
}  // namespace mailgauge::server
