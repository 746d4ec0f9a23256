#pragma once
// The rate-limit options and the rate-limit step of the metrics endpoint.

#include <cstdint>
#include <memory>

#include "internal/server/request.hpp"
#include "pkg/ratelimit/ratelimit.hpp"
#include "pkg/utils/duration.hpp"

namespace mailgauge::server {

// Values of --rate_limit_interval (default 1s), --rate_limit_size (default 100)
// and --use_ratelimit (default off); final once the command line is parsed.
utils::Duration RateLimitIntervalOption();
int64_t RateLimitSizeOption();
bool UseRateLimitOption();

// Logs "ratelimit middleware init" (info) and the debug line with the two option
// values, and returns the step: take a token or answer 429 "rate limited".
// A null limiter (it could not be built) lets every request through.
HandlerFunc Ratelimit(std::shared_ptr<ratelimit::RateLimiter> limiter);

}  // namespace mailgauge::server
