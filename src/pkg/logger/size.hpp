#pragma once
// Human-readable byte counts for the log size limit: "10MB", "10MiB", "1.5k", "1,024".

#include <cstdint>
#include <string_view>

#include "pkg/utils/error.hpp"

namespace mailgauge::logger {

// Reads a number (digits, "." and ","; commas ignored) followed by an optional
// unit in powers of 1000 (k, kb, m, mb, ... eb) or 1024 (ki, kib, ... eib), case
// and surrounding space ignored. Fails with the number's parse error, with
// "unhandled size name: <unit>" or with "too large: <input>" from 2^64 up.
// Thread-safe; never throws.
utils::Result<uint64_t> ParseSize(std::string_view text);

}  // namespace mailgauge::logger
