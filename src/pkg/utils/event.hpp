#pragma once
// A one-shot event that many threads may wait on; closing it more than once is harmless.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mailgauge::utils {

// Thread-safe: guarded by its own mutex.
class Event {
 public:
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
  }
  // True when the event was closed within the timeout.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return closed_; });
  }
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace mailgauge::utils
