/*
 * Stop sets a lasting flag, then makes an eventfd readable; WaitFor checks the flag before each
 * poll and watches the eventfd during it, so a stop at either moment ends the wait.
 */
#include "pkg/utils/stop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace mailgauge::utils {

StopToken::StopToken() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

StopToken::~StopToken() {
  if (fd_ >= 0) ::close(fd_);
}

void StopToken::Stop() {
  // Only the first caller gets past, so the eventfd is signalled once.
  if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
  if (fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
}

WaitOutcome WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, const StopToken* stop) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    if (stop != nullptr && stop->Stopped()) return WaitOutcome::kStopped;
    const auto left = deadline - Clock::now();
    // A deadline already past gives kTimeout without a poll, even when fd is ready.
    if (left <= Clock::duration::zero()) return WaitOutcome::kTimeout;
    // Rounded up, so that poll never wakes before the deadline; capped so the
    // count fits an int.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd p[2] = {{fd, events, 0}, {stop != nullptr ? stop->Fd() : -1, POLLIN, 0}};
    const int r = ::poll(p, 2, ms > 1000000 ? 1000000 : static_cast<int>(ms));
    if (r < 0 && errno != EINTR) return WaitOutcome::kReady;  // the next call on fd reports it
    // The time left is worked out afresh: 2,500 s takes polls of 1,000, 1,000 and 500 s.
    if (r <= 0) continue;
    if (p[1].revents != 0) return WaitOutcome::kStopped;
    if (p[0].revents != 0) return WaitOutcome::kReady;
  }
}

}  // namespace mailgauge::utils
