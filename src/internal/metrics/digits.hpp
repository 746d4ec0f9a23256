#pragma once
// The decimal digit loop that every reader of Dovecot's rows shares.

#include <cstddef>
#include <cstdint>

namespace mailgauge::metrics {

// Reads the decimal digits from p on and leaves p on the first byte that is not
// one; returns how many it read. value holds them, wrapped past 19 digits: a
// caller that takes more checks them again.
inline size_t ReadDigits(const char*& p, const char* end, uint64_t& value) {
  const char* const start = p;
  uint64_t v = 0;
  for (; p != end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (d > 9) break;
    v = v * 10 + d;
  }
  value = v;
  return static_cast<size_t>(p - start);
}

}  // namespace mailgauge::metrics
