/*
 * Encodes bytes in groups of three, each packed into 24 bits and written as four 6-bit characters.
 */
#pragma once
// Standard base64 with padding, for building Authorization headers in tests.

#include <cstdint>
#include <string>
#include <string_view>

namespace mailgauge::testing {

inline std::string Base64(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Going through uint8_t first stops a byte such as 0xFF from being sign-extended over the
    // higher bits.
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= uint8_t(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // One leftover byte gives two characters and two padding marks, two give three and one: "Ma"
    // becomes TWE=.
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace mailgauge::testing
