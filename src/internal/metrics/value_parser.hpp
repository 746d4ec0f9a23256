#pragma once
// Reading the numbers of a statistics reply.

#include <string_view>

#include "pkg/utils/error.hpp"

namespace mailgauge::metrics {

// Reads s as a double: optional sign; decimal digits with optional point and
// exponent; "0x" hex mantissa with a mandatory "p" exponent; single underscores
// between digits; inf, infinity (signed) and nan in any case. Rounds to nearest;
// too small becomes zero. Fails with `strconv.ParseFloat: parsing "s": invalid
// syntax` or `...: value out of range`, the wording log searches already match.
// Pure function; thread-safe; never throws.
utils::Result<double> ParseValue(std::string_view s);

// Dovecot prints user_cpu, sys_cpu and clock_time as "%lu.%u": seconds, a point and
// unpadded microseconds (0.6 is 6 us). Such a value is decoded that way; any other
// form falls back to ParseValue.
utils::Result<double> ParseSecondsMicros(std::string_view s);

// True for the columns whose values ParseSecondsMicros reads.
bool IsSecondsMicrosColumn(std::string_view column);

}  // namespace mailgauge::metrics
