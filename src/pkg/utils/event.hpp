#pragma once
// A one-shot event that many threads may wait on; closing it more than once is harmless.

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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace mailgauge::utils
