#include "pkg/utils/signal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <future>

namespace mailgauge::utils {
namespace {

using namespace std::chrono_literals;

// One test: the dispositions are process-wide and the watcher is single-use.
TEST(SignalTest, CaughtFromTheStartAndActedOnOnceWatched) {
  ASSERT_TRUE(CatchStopSignals().ok());

  // A broken pipe is an error for the writer, not the end of the process.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);

  // StopWatchingSignals ends a watcher that saw no signal, without the callback.
  std::atomic<int> calls{0};
  std::string_view name;
  auto stopped = std::async(std::launch::async, [&] { return HandleSignals([&](std::string_view) { ++calls; }); });
  StopWatchingSignals();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stopped.get().ok());
  EXPECT_EQ(calls.load(), 0);

  // A signal that comes before the watcher runs is kept for it.
  ASSERT_EQ(::raise(SIGTERM), 0);
  auto watched = std::async(std::launch::async, [&] {
    return HandleSignals([&](std::string_view signal) {
      ++calls;
      name = signal;
    });
  });
  ASSERT_EQ(watched.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(watched.get().ok());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(name, "terminated");
}

}  // namespace
}  // namespace mailgauge::utils
