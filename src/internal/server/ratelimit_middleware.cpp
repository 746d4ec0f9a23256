#include "internal/server/ratelimit_middleware.hpp"

#include <utility>

#include "pkg/logger/logger.hpp"
#include "pkg/utils/duration.hpp"

namespace mailgauge::server {

web::Decorator Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, utils::Duration interval, int64_t size) {
  logger::Info("ratelimit middleware init");
  logger::Debugf("ratelimit middleware init rateLimitInterval: {}, rateLimitSize: {}\n",
                 utils::FormatDuration(interval), size);
  return [limiter = std::move(limiter)](web::Handler next) -> web::Handler {
    // No limiter means it could not be built (already logged at set-up); refusing
    // every scrape would turn a bad option into an outage, so let requests pass.
    if (!limiter) return next;
    return [limiter, next = std::move(next)](web::ResponseWriter& w, const web::Request& r) {
      auto taken = limiter->Get();
      if (taken) return next(w, r);
      w.Header().Set("Content-Type", "text/html");
      w.WriteHeader(429);
      (void)w.Write(taken.error().Text());
    };
  };
}

}  // namespace mailgauge::server
