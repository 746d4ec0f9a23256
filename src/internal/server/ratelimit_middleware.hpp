#pragma once
// The rate limit in front of the metrics endpoint.

#include <cstdint>
#include <memory>

#include "platform/web/router.hpp"
#include "pkg/ratelimit/ratelimit.hpp"
#include "pkg/utils/duration.hpp"

namespace mailgauge::server {

// Logs "ratelimit middleware init" (info) and the debug line with the interval and
// size the limiter was asked for (the option values), and returns the decorator:
// take a token and run next, or answer 429 with Content-Type "text/html" and the
// limiter's error ("rate limited") as the whole body. A null limiter (it could not
// be built) lets every request through. Thread-safe: the limiter takes tokens
// atomically.
web::Decorator Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, utils::Duration interval, int64_t size);

}  // namespace mailgauge::server
