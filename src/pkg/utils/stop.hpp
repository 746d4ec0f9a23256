#pragma once
// A stop that wakes threads waiting on descriptors: its own descriptor becomes
// readable once Stop is called, so one poll waits for the peer and the stop at once.

#include <poll.h>

#include <atomic>
#include <chrono>

namespace mailgauge::utils {

// Owned by the entry point and shared with whatever waits on a peer. Thread-safe:
// Stop and every query may run on any thread at any time; stopping is for good.
// When no descriptor can be made (out of descriptors) waits still end at their
// deadlines, only a stop no longer wakes them early.
class StopToken {
 public:
  StopToken();
  ~StopToken();
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Wakes every present and future wait; later calls do nothing.
  void Stop();
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }
  // Readable once stopped, for polls of one's own; -1 when none could be made.
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;  // an eventfd, readable once stopped; never read, so it stays so
  std::atomic<bool> stopped_{false};
};

enum class WaitOutcome {
  kReady,    // fd has one of events (or an error the next call on it reports)
  kTimeout,  // the deadline passed first
  kStopped,  // stop was stopped first
};

// Waits until fd is ready for events, the deadline passes or stop is stopped (a null
// stop never is). A negative fd waits only for the deadline or the stop: a sleep that
// a stop cuts short.
WaitOutcome WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline,
                    const StopToken* stop = nullptr);

}  // namespace mailgauge::utils
