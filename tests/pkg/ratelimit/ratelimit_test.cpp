#include "pkg/ratelimit/ratelimit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

namespace mailgauge::ratelimit {
namespace {

using namespace std::chrono_literals;

// Long enough that no refill happens while a test runs.
constexpr utils::Duration kNoRefill = std::chrono::hours(1);

// Polls cond until it holds or a generous deadline passes.
template <class F>
bool eventually(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

TEST(NewRateLimiterTest, RejectsBadArguments) {
  struct Case {
    const char* name;
    utils::Duration interval;
    int64_t size;
    const char* want;
  };
  const Case cases[] = {
      {"zero size", 1s, 0, "limit must be greater than zero"},
      {"negative size", 1s, -5, "limit must be greater than zero"},
      {"size is checked before interval", 0s, 0, "limit must be greater than zero"},
      {"both negative", -1s, INT64_MIN, "limit must be greater than zero"},
      {"zero interval", 0s, 10, "invalid limit"},
      {"negative interval", -1ns, 10, "invalid limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewRateLimiter(c.interval, c.size);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(NewRateLimiterTest, StartsFullAndEmptiesAfterSizeTakes) {
  // The longest interval must not overflow the refill schedule.
  for (utils::Duration interval : {kNoRefill, utils::Duration::max()}) {
    auto limiter = NewRateLimiter(interval, 3);
    ASSERT_TRUE(limiter.ok());
    EXPECT_EQ((*limiter)->Available(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE((*limiter)->Get().ok()) << "take " << i;
    auto denied = (*limiter)->Get();
    ASSERT_FALSE(denied.ok());
    EXPECT_EQ(denied.error().Text(), "rate limited");
    EXPECT_EQ((*limiter)->Available(), 0);
  }
}

// Many takers released together: exactly capacity of them succeed, so no token
// is handed out twice and none is lost.
TEST(RateLimiterTest, ConcurrentBurstTakesExactlyCapacity) {
  constexpr int kThreads = 8;
  constexpr int kTriesEach = 40000;
  constexpr int64_t kCapacity = 200000;
  auto limiter = NewRateLimiter(kNoRefill, kCapacity);
  ASSERT_TRUE(limiter.ok());

  std::latch start(kThreads);
  std::atomic<int64_t> passed{0};
  std::vector<std::jthread> takers;
  for (int t = 0; t < kThreads; ++t) {
    takers.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kTriesEach; ++i) {
        if ((*limiter)->Get().ok()) passed.fetch_add(1);
      }
    });
  }
  takers.clear();
  EXPECT_EQ(passed.load(), kCapacity);
  EXPECT_EQ((*limiter)->Available(), 0);
}

// Takers and a fast refill race; the count stays within 0..capacity throughout.
TEST(RateLimiterTest, CountStaysInBoundsUnderRefillAndTakers) {
  constexpr int64_t kCapacity = 5;
  auto limiter = NewRateLimiter(1us, kCapacity);
  ASSERT_TRUE(limiter.ok());

  std::atomic<bool> stop{false};
  std::latch start(3);
  std::vector<std::jthread> takers;
  for (int t = 0; t < 2; ++t) {
    takers.emplace_back([&] {
      start.arrive_and_wait();
      while (!stop.load()) (void)(*limiter)->Get();
    });
  }
  start.arrive_and_wait();
  for (int i = 0; i < 20000; ++i) {
    const int64_t n = (*limiter)->Available();
    ASSERT_GE(n, 0);
    ASSERT_LE(n, kCapacity);
  }
  stop = true;
}

TEST(RateLimiterTest, IdleBucketNeverExceedsSize) {
  constexpr int64_t kCapacity = 3;
  auto limiter = NewRateLimiter(100us, kCapacity);
  ASSERT_TRUE(limiter.ok());
  // Hundreds of ticks land on a full bucket while we watch.
  for (int i = 0; i < 200; ++i) {
    ASSERT_LE((*limiter)->Available(), kCapacity);
    std::this_thread::sleep_for(200us);
  }
  EXPECT_EQ((*limiter)->Available(), kCapacity);
}

TEST(RateLimiterTest, RefillRestoresTokensUpToCapacity) {
  auto limiter = NewRateLimiter(5ms, 2);
  ASSERT_TRUE(limiter.ok());
  while ((*limiter)->Get().ok()) {
  }
  EXPECT_TRUE(eventually([&] { return (*limiter)->Get().ok(); })) << "no token came back";
  EXPECT_TRUE(eventually([&] { return (*limiter)->Available() == 2; })) << "never refilled to capacity";
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(RateLimiterTest, LastOwnerEndsTheRefillThread) {
  // Also with the longest intervals, whose refill waits have no end of their own.
  for (utils::Duration interval : {kNoRefill, utils::Duration::max()}) {
    const size_t before = threadCount();
    {
      auto limiter = NewRateLimiter(interval, 1);
      ASSERT_TRUE(limiter.ok());
      EXPECT_EQ(threadCount(), before + 1);
    }
    // A joined thread may still be listed for a moment while the kernel reaps it.
    EXPECT_TRUE(eventually([&] { return threadCount() == before; })) << "the refill thread outlived its limiter";
  }
}

}  // namespace
}  // namespace mailgauge::ratelimit
