#pragma once
// Durations as signed 64-bit nanosecond counts, written and read in the usual
// notation: 0s, 250ms, 1.5ms, 1s, 1.5s, 1m30s, 1h0m0s, 168h0m0s, -2s.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/utils/error.hpp"

namespace mailgauge::utils {

using Duration = std::chrono::nanoseconds;

// Text form of d; never fails. Thread-safe.
std::string FormatDuration(Duration d);

// Reads "[-+]N unit [N unit ...]" with units ns, us, µs (U+00B5 or U+03BC), ms, s, m, h;
// a bare "0" needs no unit. Errors name the rejected text: time: invalid duration "x".
Result<Duration> ParseDuration(std::string_view text);

}  // namespace mailgauge::utils
