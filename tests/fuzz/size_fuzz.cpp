// The log size parser against a reference built on strtod: the same texts are
// accepted, with the same byte counts, and refusals carry the expected message.

#include <locale.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include "fuzz_check.hpp"
#include "pkg/logger/size.hpp"
#include "pkg/utils/quote.hpp"

namespace {

using mailgauge::utils::Quote;

// Keys are lower case, so look up a lowered unit. For k = 1 the loop adds "k" and "kb" as 1000,
// "ki" and "kib" as 1024; a bare number counts bytes.
const std::map<std::string, double>& units() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, double>{{"", 1.0}, {"b", 1.0}};
    const char* letters = "kmgtpe";
    for (int k = 1; k <= 6; ++k) {
      const std::string l(1, letters[k - 1]);
      const double dec = std::pow(1000.0, k), bin = std::ldexp(1.0, 10 * k);
      (*t)[l] = dec;
      (*t)[l + "b"] = dec;
      (*t)[l + "i"] = bin;
      (*t)[l + "ib"] = bin;
    }
    return t;
  }();
  return *table;
}

double strtodC(const std::string& s, bool& outOfRange) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // strtod does not reset errno on success, so an older ERANGE would otherwise be taken for this
  // call's.
  errno = 0;
  const double v = ::strtod_l(s.c_str(), nullptr, c);
  // ERANGE can also report underflow; only an infinite result counts as out of range, and tiny
  // numbers go on as valid.
  outOfRange = errno == ERANGE && std::isinf(v);
  return v;
}

bool asciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = mailgauge::fuzz::Text(data, size);
  const auto got = mailgauge::logger::ParseSize(text);

  // The number ends at the first character outside this set, so signs and exponents are not part
  // of it: "1e3" is 1 with the unknown unit "e3", but "1e" is 10^18 bytes.
  size_t end = 0;
  while (end < text.size() && (std::string_view("0123456789.,").find(text[end]) != std::string_view::npos)) ++end;
  std::string num;
  int digits = 0, points = 0;
  for (char c : text.substr(0, end)) {
    // Commas are dropped wherever they stand, without checking the grouping: "1,024 KiB" gives
    // 1024 * 1024 = 1048576. The messages below quote the number without them.
    if (c == ',') continue;
    num += c;
    (c == '.' ? points : digits)++;
  }
  if (digits == 0 || points > 1) {
    const std::string want = "strconv.ParseFloat: parsing " + Quote(num) + ": invalid syntax";
    FUZZ_CHECK(!got.ok() && got.error().Text() == want, "{}: expected {}", Quote(text), want);
    return 0;
  }
  bool outOfRange = false;
  const double value = strtodC(num, outOfRange);
  if (outOfRange) {
    const std::string want = "strconv.ParseFloat: parsing " + Quote(num) + ": value out of range";
    FUZZ_CHECK(!got.ok() && got.error().Text() == want, "{}: expected {}", Quote(text), want);
    return 0;
  }

  std::string_view rest = text.substr(end);
  while (!rest.empty() && asciiSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && asciiSpace(rest.back())) rest.remove_suffix(1);
  std::string unit(rest);
  // Lowers ASCII letters only, and the lowered form is what the refusal message shows.
  for (char& c : unit) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  const auto it = units().find(unit);
  if (it == units().end()) {
    const std::string want = "unhandled size name: " + unit;
    FUZZ_CHECK(!got.ok() && got.error().Text() == want, "{}: expected {}", Quote(text), want);
    return 0;
  }
  const double bytes = value * it->second;
  // Tested before the cast, as converting a double that does not fit uint64_t is undefined.
  // "16EiB" is exactly 2^64 and is refused; "15EiB" fits.
  if (bytes >= std::ldexp(1.0, 64)) {
    const std::string want = "too large: " + std::string(text);
    FUZZ_CHECK(!got.ok() && got.error().Text() == want, "{}: expected {}", Quote(text), want);
    return 0;
  }
  // Fractions of a byte are cut off, not rounded: "1.9b" is 1.
  const auto want = static_cast<uint64_t>(bytes);
  FUZZ_CHECK(got.ok() && *got == want, "{}: expected {} bytes, got {}", Quote(text), want,
             got.ok() ? std::to_string(*got) : got.error().Text());
  return 0;
}
