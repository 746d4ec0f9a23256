#pragma once
// A token bucket: starts full, one token back per interval, never above capacity.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/utils/duration.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::ratelimit {

class RateLimiter;

// Fails with "limit must be greater than zero" (size <= 0, checked first) or
// "invalid limit" (interval <= 0). Starts the refill thread; the limiter owns it and
// stops and joins it when the last owner lets go.
utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(utils::Duration interval, int64_t size);

// Thread-safe and lock-free: taking and adding a token are single atomic steps.
class RateLimiter {
 public:
  // Takes a token without waiting; the "rate limited" error when there is none.
  utils::Status Get();
  int64_t Available() const { return tokens_.load(); }
  int64_t Capacity() const { return capacity_; }

  RateLimiter(utils::Duration interval, int64_t size);  // use NewRateLimiter
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

 private:
  friend utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(utils::Duration, int64_t);
  // The refill loop: one token per tick, the first tick one interval after start,
  // until the destructor asks it to end.
  void startRefreshTokens(utils::Duration interval);
  void add();  // one token, dropped when full

  std::atomic<int64_t> tokens_;
  const int64_t capacity_;
  const utils::Duration limit_;
  std::mutex stop_mu_;  // guards stop_
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread refill_;
};

}  // namespace mailgauge::ratelimit
