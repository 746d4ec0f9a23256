/*
 * Checks the rate limit as a decorator around a small handler. Each request either reaches that
 * handler or is answered with 429 in its place, and without a limiter nothing is held back. The
 * log lines come from creating the decorator, not from requests.
 */
#include "internal/server/ratelimit_middleware.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/server/fake_http.hpp"

namespace mailgauge::server {
namespace {

using mailgauge::testing::RecordingWriter;

using fake::MakeRequest;

// Runs one request through the decorator around a handler that answers 200 "m";
// the writer tells what the client saw.
RecordingWriter run(const web::Decorator& limit) {
  RecordingWriter w;
  // The handler is wrapped anew on each call, so the tokens used up must be remembered by the
  // limiter behind the decorator.
  const web::Handler h = limit([](web::ResponseWriter& out, const web::Request&) { (void)out.Write("m"); });
  h(w, MakeRequest("GET", "/metrics"));
  return w;
}

TEST(RatelimitStepTest, PassesWhileTokensLastThenAnswers429) {
  // With an interval of an hour, no token comes back during the test: two requests pass and the
  // third is refused.
  auto limiter = ratelimit::NewRateLimiter(std::chrono::hours(1), 2);
  ASSERT_TRUE(limiter.ok());
  const web::Decorator limit = Ratelimit(*limiter, std::chrono::hours(1), 2);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto w = run(limit);
    // A request with a token is the wrapped handler's to answer.
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Body(), "m");
  }

  auto w = run(limit);
  EXPECT_EQ(w.Status(), 429);
  EXPECT_EQ(w.Sent().Get("Content-Type"), "text/html");
  EXPECT_EQ(w.Body(), "rate limited");
}

TEST(RatelimitStepTest, WithoutLimiterEveryRequestPasses) {
  const web::Decorator limit = Ratelimit(nullptr, std::chrono::seconds(1), 0);
  for (int i = 0; i < 1000; ++i) {
    auto w = run(limit);
    ASSERT_EQ(w.Status(), 200) << "request " << i;
    ASSERT_EQ(w.Body(), "m") << "request " << i;
  }
}

TEST(RatelimitStepTest, LogsInitLinesWithOptionValues) {
  auto log = fake::LogCapture::Install();
  (void)Ratelimit(nullptr, std::chrono::seconds(90), 7);

  const std::string text = log->Text();
  // The debug line begins with the same words, so the newline in the search text is what singles
  // out the info line.
  const size_t info = text.find("ratelimit middleware init\n");
  const size_t debug = text.find("ratelimit middleware init rateLimitInterval: 1m30s, rateLimitSize: 7\n");
  EXPECT_NE(info, std::string::npos) << text;
  EXPECT_NE(debug, std::string::npos) << text;
  EXPECT_LT(info, debug) << text;
}

}  // namespace
}  // namespace mailgauge::server
