#pragma once
// Checks for fuzz targets: a failed check prints what differed and aborts, so
// libFuzzer keeps the input as a reproducer.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace mailgauge::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* cond, const std::string& detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n  %s\n", file, line, cond, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// Splits the input at the first occurrences of sep: parts[0] before the first, ...;
// the last part takes the rest. Missing parts are empty.
template <size_t N>
std::array<std::string_view, N> Split(std::string_view in, char sep) {
  std::array<std::string_view, N> parts{};
  for (size_t i = 0; i + 1 < N; ++i) {
    const size_t at = in.find(sep);
    if (at == std::string_view::npos) {
      parts[i] = in;
      return parts;
    }
    parts[i] = in.substr(0, at);
    in.remove_prefix(at + 1);
  }
  parts[N - 1] = in;
  return parts;
}

}  // namespace mailgauge::fuzz

#define FUZZ_CHECK(cond, ...)                                                                  \
  do {                                                                                         \
    if (!(cond)) ::mailgauge::fuzz::Fail(__FILE__, __LINE__, #cond, fmt::format(__VA_ARGS__)); \
  } while (0)
