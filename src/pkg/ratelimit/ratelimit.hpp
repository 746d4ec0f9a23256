#pragma once
// A token bucket: starts full, one token back per interval, never above capacity.

#include <atomic>
#include <cstdint>
#include <memory>

#include "pkg/utils/duration.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::ratelimit {

class RateLimiter;

// Fails with "limit must be greater than zero" (size <= 0, checked first) or
// "invalid limit" (interval <= 0). Starts the refill thread; it runs for as long as
// anyone holds the limiter (in the service: the life of the process).
utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(utils::Duration interval, int64_t size);

// Thread-safe and lock-free: taking and adding a token are single atomic steps.
class RateLimiter {
 public:
  // Takes a token without waiting; the "rate limited" error when there is none.
  utils::Status Get();
  int64_t Available() const { return tokens_.load(); }
  int64_t Capacity() const { return capacity_; }

  RateLimiter(utils::Duration interval, int64_t size);  // use NewRateLimiter

 private:
  friend utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(utils::Duration, int64_t);
  // The refill loop: one token per tick, the first tick one interval after start.
  // Holds the limiter only while adding, so it ends once the last owner lets go.
  static void startRefreshTokens(std::weak_ptr<RateLimiter> self, utils::Duration interval);
  void add();  // one token, dropped when full

  std::atomic<int64_t> tokens_;
  const int64_t capacity_;
  const utils::Duration limit_;
};

}  // namespace mailgauge::ratelimit
