#include "internal/server/ratelimit_middleware.hpp"

#include <utility>

#include "pkg/logger/logger.hpp"
#include "pkg/utils/duration.hpp"

namespace mailgauge::server {

HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, utils::Duration interval, int64_t size) {
  logger::Info("ratelimit middleware init");
  logger::Debugf("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                 utils::FormatDuration(interval), size);
  return [limiter = std::move(limiter)](Request& req) {
    // No limiter means it could not be built (already logged at set-up); refusing
    // every scrape would turn a bad option into an outage, so let requests pass.
    if (!limiter) return;
    if (auto taken = limiter->Get(); !taken) {
      req.Error = taken.error();
      req.Fail(429);
    }
  };
}

}  // namespace mailgauge::server
