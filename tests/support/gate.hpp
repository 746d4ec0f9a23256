#pragma once
// Holds threads at a point until the test opens it.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mailgauge::testing {

// Waits are bounded (20 s), so code that never reaches or never leaves the gate
// fails the test instead of hanging it. Thread-safe.
class Gate {
 public:
  // Counts the caller in and waits until the gate is open.
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait_for(lock, kBound, [&] { return open_; });
  }
  // False when fewer than n callers entered within the bound.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  static constexpr std::chrono::seconds kBound{20};
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace mailgauge::testing
