#pragma once
// A bound on how many scrapes gather at the same time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace mailgauge::prom {

// Counts the scrapes that are collecting and gathering; a scrape beyond the limit
// waits for one of them to finish its gather. Sending a reply holds no slot, so a
// client that stops reading keeps only its own gathered reply. Thread-safe; shared
// by every request of one endpoint.
class GatherSlots {
 public:
  explicit GatherSlots(size_t limit) : limit_(limit) {}
  GatherSlots(const GatherSlots&) = delete;
  GatherSlots& operator=(const GatherSlots&) = delete;

  size_t Limit() const { return limit_; }

  // Takes a slot, waiting until deadline at most; false when none came free.
  bool Acquire(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!free_.wait_until(lock, deadline, [&] { return busy_ < limit_; })) return false;
    ++busy_;
    return true;
  }

  // Gives back a slot taken by Acquire (none when slots is null) at the end of a scope.
  class Held {
   public:
    explicit Held(GatherSlots* slots) : slots_(slots) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      if (slots_ != nullptr) slots_->Release();
    }

   private:
    GatherSlots* const slots_;
  };

  void Release() {
    {
      std::lock_guard lock(mu_);
      --busy_;
    }
    free_.notify_one();
  }

 private:
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable free_;
  size_t busy_ = 0;  // guarded by mu_
};

}  // namespace mailgauge::prom
