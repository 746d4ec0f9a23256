#include "internal/server/ratelimit_middleware.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/server/fake_http.hpp"

namespace mailgauge::server {
namespace {

using fake::FakeResponseWriter;
using fake::MakeRequest;

// Runs one request through the step; the writer tells what the client saw.
struct Outcome {
  std::optional<utils::Error> error;
  FakeResponseWriter w;
};
Outcome run(const HandlerFunc& step) {
  Outcome out;
  const auto r = MakeRequest("GET", "/metrics");
  auto req = NewRequest(out.w, r, {});
  step(req);
  out.error = req.Error;
  return out;
}

TEST(RatelimitStepTest, PassesWhileTokensLastThenAnswers429) {
  auto limiter = ratelimit::NewRateLimiter(std::chrono::hours(1), 2);
  ASSERT_TRUE(limiter.ok());
  const HandlerFunc step = Ratelimit(*limiter, std::chrono::hours(1), 2);

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto out = run(step);
    EXPECT_FALSE(out.error.has_value());
    // A passing step leaves the reply to the rest of the chain.
    EXPECT_EQ(out.w.Status(), 0);
    EXPECT_TRUE(out.w.Body().empty());
  }

  auto out = run(step);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->Text(), "rate limited");
  EXPECT_EQ(out.w.Status(), 429);
  EXPECT_EQ(out.w.Sent().Get("Content-Type"), "text/html");
  EXPECT_EQ(out.w.Body(), "rate limited");
}

TEST(RatelimitStepTest, WithoutLimiterEveryRequestPasses) {
  const HandlerFunc step = Ratelimit(nullptr, std::chrono::seconds(1), 0);
  for (int i = 0; i < 1000; ++i) {
    auto out = run(step);
    ASSERT_FALSE(out.error.has_value()) << "request " << i;
    ASSERT_EQ(out.w.Status(), 0);
  }
}

TEST(RatelimitStepTest, LogsInitLinesWithOptionValues) {
  auto log = fake::LogCapture::Install();
  (void)Ratelimit(nullptr, std::chrono::seconds(90), 7);

  const std::string text = log->Text();
  const size_t info = text.find("ratelimit middleware init\n");
  const size_t debug = text.find("ratelimit middleware init rateLimitInterval: 1m30s, rateLimitSize: 7\n");
  EXPECT_NE(info, std::string::npos) << text;
  EXPECT_NE(debug, std::string::npos) << text;
  EXPECT_LT(info, debug) << text;
}

}  // namespace
}  // namespace mailgauge::server
