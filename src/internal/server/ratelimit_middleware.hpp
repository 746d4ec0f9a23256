#pragma once
// The rate-limit step of the metrics endpoint.

#include <cstdint>
#include <memory>

#include "internal/server/request.hpp"
#include "pkg/ratelimit/ratelimit.hpp"
#include "pkg/utils/duration.hpp"

namespace mailgauge::server {

// Logs "ratelimit middleware init" (info) and the debug line with the interval and
// size the limiter was asked for (the option values), and returns the step: take a
// token or answer 429 "rate limited". A null limiter (it could not be built) lets
// every request through.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter, utils::Duration interval, int64_t size);

}  // namespace mailgauge::server
