#include "pkg/utils/stop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "pkg/utils/fd.hpp"

namespace mailgauge::utils {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StopTokenTest, WaitOutcomes) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd readEnd(p[0]), writeEnd(p[1]);
  StopToken stopped;
  stopped.Stop();
  stopped.Stop();  // a second stop changes nothing
  StopToken running;
  struct Case {
    const char* name;
    int fd;
    short events;
    const StopToken* stop;
    WaitOutcome want;
  };
  const Case cases[] = {
      {"ready without a stop", writeEnd.get(), POLLOUT, nullptr, WaitOutcome::kReady},
      {"ready, not stopped", writeEnd.get(), POLLOUT, &running, WaitOutcome::kReady},
      {"nothing to read: the deadline", readEnd.get(), POLLIN, &running, WaitOutcome::kTimeout},
      {"a sleep without a descriptor", -1, 0, &running, WaitOutcome::kTimeout},
      {"stopped before: the stop wins over readiness", writeEnd.get(), POLLOUT, &stopped, WaitOutcome::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WaitFor(c.fd, c.events, Clock::now() + 20ms, c.stop), c.want);
  }
}

TEST(StopTokenTest, AStopWakesWaitsOnOtherThreads) {
  // Deadlines far off: only the stop can end these waits in time, and a wait that ran
  // to its deadline would not count as woken.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  UniqueFd readEnd(p[0]), writeEnd(p[1]);
  StopToken stop;
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  for (int fd : {readEnd.get(), -1}) {
    waiters.emplace_back([&, fd] {
      if (WaitFor(fd, POLLIN, Clock::now() + 30s, &stop) == WaitOutcome::kStopped) ++woken;
    });
  }
  std::this_thread::sleep_for(50ms);
  stop.Stop();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_TRUE(stop.Stopped());
}

}  // namespace
}  // namespace mailgauge::utils
