// The rate-limit options; the rate-limit step itself is in ratelimit_middleware.cpp.
#include "internal/server/ratelimit_middleware.hpp"
#include "platform/flags/flags.hpp"

namespace mailgauge::server {
namespace {

// The three options add themselves to the shared command line while this file's namespace-scope
// objects are initialised, not in any set-up call.
const flags::Value<utils::Duration> interval = flags::CommandLine().Duration(
    {.rank = flags::rank::kRateLimitInterval, .name = "rate_limit_interval", .help = "rate limit interval", .default_text = "1s"});
const flags::Value<int64_t> size = flags::CommandLine().Integer(
    {.rank = flags::rank::kRateLimitSize, .name = "rate_limit_size", .help = "rate limit size", .default_text = "100"});
const flags::Value<bool> use = flags::CommandLine().Flag(
    {.rank = flags::rank::kUseRateLimit, .name = "use_ratelimit", .help = "use rate limit"});

}  // namespace

// Each accessor reads through its Value at the time of the call and keeps no copy of its own.
utils::Duration RateLimitIntervalOption() { return *interval; }
int64_t RateLimitSizeOption() { return *size; }
bool UseRateLimitOption() { return *use; }

}  // namespace mailgauge::server
