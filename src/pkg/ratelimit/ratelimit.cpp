/*
 * Implements a token bucket whose count is one atomic shared by callers and a refill thread. Get
 * takes tokens by compare-and-swap, while startRefreshTokens sleeps on a condition variable until
 * the next tick and then calls add. The destructor sets stop_, wakes the thread and joins it.
 */
#include "pkg/ratelimit/ratelimit.hpp"

#include <chrono>
#include <system_error>
#include <thread>

namespace mailgauge::ratelimit {
namespace {

using Clock = std::chrono::steady_clock;

// now + d without overflowing for absurdly long intervals.
Clock::time_point later(Clock::time_point now, utils::Duration d) {
  // Comparing with the room left avoids an addition that could overflow. The max() result tells
  // startRefreshTokens to wait without a deadline.
  const auto room = Clock::time_point::max() - now;
  return d >= room ? Clock::time_point::max() : now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

RateLimiter::RateLimiter(utils::Duration interval, int64_t size) : tokens_(size), capacity_(size), limit_(interval) {}

utils::Status RateLimiter::Get() {
  int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n > 0) {
    // A failed exchange reloads n, so the loop tests for an empty bucket again and the count
    // cannot drop below zero.
    if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return utils::Ok();
    }
  }
  return utils::Error("rate limited");
}

void RateLimiter::add() {
  int64_t n = tokens_.load(std::memory_order_relaxed);
  while (n < capacity_) {
    if (tokens_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) return;
  }
}

RateLimiter::~RateLimiter() {
  {
    // Setting the flag under the mutex keeps the refill thread from missing the wake-up between
    // testing stop_ and falling asleep.
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // There is no thread to join when starting it failed in NewRateLimiter.
  if (refill_.joinable()) refill_.join();
}

void RateLimiter::startRefreshTokens(utils::Duration interval) {
  auto next = later(Clock::now(), interval);
  std::unique_lock lock(stop_mu_);
  for (;;) {
    if (next == Clock::time_point::max()) {
      stop_cv_.wait(lock, [&] { return stop_; });
    } else {
      stop_cv_.wait_until(lock, next, [&] { return stop_; });
    }
    if (stop_) return;
    add();
    // Ticks missed while stalled are dropped, not made up in a burst: a next tick
    // already past moves to one interval from now, so a stall adds one token only.
    const auto now = Clock::now();
    next = later(next, interval);
    // With a 1s interval, a tick due at 10s but handled at 13.5s first gives 11s, which is past,
    // so the next one is set to 14.5s.
    if (next <= now) next = later(now, interval);
  }
}

utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(utils::Duration interval, int64_t size) {
  if (size <= 0) return utils::Error("limit must be greater than zero");
  if (interval <= utils::Duration::zero()) return utils::Error("invalid limit");
  auto limiter = std::make_shared<RateLimiter>(interval, size);
  try {
    // The thread gets a plain pointer: a shared_ptr would keep the limiter alive, and the
    // destructor that ends the loop would not run.
    limiter->refill_ = std::thread(&RateLimiter::startRefreshTokens, limiter.get(), limiter->limit_);
  } catch (const std::system_error& e) {
    return utils::Error(std::string("failed to start the token refill: ") + e.what());
  }
  return limiter;
}

}  // namespace mailgauge::ratelimit
