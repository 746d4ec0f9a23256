/*
 * Checks the text of a log line against fixed times, then lets several threads write through one
 * PlainLogger to see that its output callback is never entered by two of them at once.
 */
#include "internal/metrics/plain_logger.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace mailgauge::metrics {
namespace {

TEST(PlainLoggerTest, LineFormat) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so month 2 prints as 03.
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  struct Case {
    std::string message, line;
  };
  // A line ends in exactly one lf, added only where the message has none. An empty message still
  // leaves the space after the time.
  const Case cases[] = {
      {"scope: user", "2024/03/05 07:08:09 scope: user\n"},
      {"ends in lf\n", "2024/03/05 07:08:09 ends in lf\n"},
      {"", "2024/03/05 07:08:09 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(detail::FormatPlainLine(tm, c.message), c.line);
  }
}

TEST(PlainLoggerTest, ConcurrentWritersNeverOverlapWithinALine) {
  constexpr int kThreads = 8, kLines = 200;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::string> lines;  // guarded by the logger's own lock, which is under test
  PlainLogger log([&](std::string_view line) {
    // fetch_add returns the count before this call, so anything but 0 means that another writer is
    // still inside.
    if (inside.fetch_add(1) != 0) overlapped = true;
    // Write the line in pieces, giving other writers every chance to cut in.
    lines.emplace_back();
    for (const char c : line) {
      lines.back() += c;
      if (c == ' ') std::this_thread::yield();
    }
    inside.fetch_sub(1);
  });

  // Holds every thread until all eight are running, so that their writes really compete.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kLines; ++i) log.Printf("writer {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_FALSE(overlapped);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} writer \d+ line \d+\n)");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, line)) << l;
}

}  // namespace
}  // namespace mailgauge::metrics
