#include "internal/metrics/value_parser.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "pkg/utils/ascii.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::metrics {
namespace {

// Powers of ten that a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr uint64_t kMaxExactInt = uint64_t{1} << 53;

utils::Error syntaxError(std::string_view s) {
  return utils::Error("strconv.ParseFloat: parsing " + utils::Quote(s) + ": invalid syntax");
}
utils::Error rangeError(std::string_view s) {
  return utils::Error("strconv.ParseFloat: parsing " + utils::Quote(s) + ": value out of range");
}

// Number of leading bytes of s that match word, ignoring ASCII case.
size_t commonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  size_t n = 0;
  while (n < s.size() && n < word.size() && utils::ToLower(s[n]) == word[n]) ++n;
  return n;
}

// inf / infinity with optional sign, nan without; the whole text must be the word.
bool special(std::string_view s, double& out) {
  if (s.empty()) return false;
  bool neg = false;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    rest.remove_prefix(1);
  } else if (utils::ToLower(s[0]) == 'n') {
    if (s.size() == 3 && commonPrefixIgnoreCase(s, "nan") == 3) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  const size_t n = commonPrefixIgnoreCase(rest, "infinity");
  if ((n == 3 || n == 8) && n == rest.size()) {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Underscores only between digits, or between the base prefix and a digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  const char prefix = s.size() >= 2 && s[0] == '0' ? utils::ToLower(s[1]) : '\0';
  if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
    i = 2;
    saw = '0';
    hex = prefix == 'x';
  }
  for (; i < s.size(); ++i) {
    if (hex ? utils::IsHexDigit(s[i]) : utils::IsDigit(s[i])) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An exponent of at most three digits with an optional sign, and nothing after it.
bool smallExponent(std::string_view s, int& out) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size() || s.size() - i > 3) return false;
  int e = 0;
  for (; i < s.size(); ++i) {
    if (!utils::IsDigit(s[i])) return false;
    e = e * 10 + (s[i] - '0');
  }
  out = neg ? -e : e;
  return true;
}

// Decimals with at most 19 digits and an optional short exponent: the bulk of
// every reply. Exact when the digits fit in 53 bits and the scale is a power of ten
// a double holds exactly, since one IEEE multiplication or division of exact
// operands rounds correctly.
bool fastDecimal(std::string_view s, double& out) {
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-' || s[0] == '+') {
    neg = s[0] == '-';
    i = 1;
  }
  uint64_t w = 0;
  int digits = 0;
  int frac = -1;
  int exp10 = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (utils::IsDigit(c)) {
      if (++digits > 19) return false;
      w = w * 10 + static_cast<uint64_t>(c - '0');
      if (frac >= 0) ++frac;
    } else if (c == '.' && frac < 0) {
      frac = 0;
    } else if ((c == 'e' || c == 'E') && digits > 0) {
      if (!smallExponent(s.substr(i + 1), exp10)) return false;
      break;
    } else {
      return false;
    }
  }
  if (digits == 0 || w > kMaxExactInt) return false;
  const int scale = exp10 - (frac > 0 ? frac : 0);
  if (scale < -22 || scale > 22) return false;
  double v = static_cast<double>(w);
  if (scale > 0) v *= kPow10[scale];
  if (scale < 0) v /= kPow10[-scale];
  out = neg ? -v : v;
  return true;
}

// Full grammar of ParseValue: the syntax is checked here, because from_chars takes
// neither underscores nor a "+" nor the "0x" prefix; from_chars then rounds.
utils::Result<double> parseGeneral(std::string_view s) {
  double v = 0;
  if (special(s, v)) return v;

  const size_t n = s.size();
  size_t i = 0;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i + 2 < n && s[i] == '0' && utils::ToLower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  const size_t mant_begin = i;
  bool underscores = false, sawdot = false, sawdigits = false;
  long nd = 0, dp = 0, first_nonzero = -1;
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      dp = nd;
      continue;
    }
    if (hex ? utils::IsHexDigit(c) : utils::IsDigit(c)) {
      sawdigits = true;
      if (c != '0' && first_nonzero < 0) first_nonzero = nd;
      ++nd;
      continue;
    }
    break;
  }
  if (!sawdigits) return syntaxError(s);
  if (!sawdot) dp = nd;

  long e = 0;
  if (i < n && utils::ToLower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i >= n) return syntaxError(s);
    long esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    if (i >= n || !utils::IsDigit(s[i])) return syntaxError(s);
    for (; i < n && (utils::IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    e *= esign;
  } else if (hex) {
    return syntaxError(s);  // a hex mantissa needs its power-of-two exponent
  }
  if (i != n) return syntaxError(s);
  if (underscores && !underscoreOK(s)) return syntaxError(s);
  if (first_nonzero < 0) return neg ? -0.0 : 0.0;

  std::string_view digits = s.substr(mant_begin);
  std::string clean;
  if (underscores) {
    clean.reserve(digits.size());
    for (const char c : digits) {
      if (c != '_') clean += c;
    }
    digits = clean;
  }
  const auto fmt = hex ? std::chars_format::hex : std::chars_format::general;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, fmt);
  if (ec == std::errc::result_out_of_range) {
    // from_chars does not tell overflow from underflow; the position of the leading
    // digit does (in digits of the base, scaled by the exponent).
    const long lead = dp - first_nonzero;
    const long scale = hex ? 4 * lead + e : lead + e;
    if (scale > 0) return rangeError(s);
    return neg ? -0.0 : 0.0;
  }
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return syntaxError(s);
  return neg ? -v : v;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!utils::IsDigit(c)) return false;
  }
  return true;
}

uint64_t digitsValue(std::string_view s) {
  uint64_t v = 0;
  for (const char c : s) v = v * 10 + static_cast<uint64_t>(c - '0');
  return v;
}

}  // namespace

utils::Result<double> ParseValue(std::string_view s) {
  if (s.empty()) return syntaxError(s);
  double v;
  if (fastDecimal(s, v)) return v;
  return parseGeneral(s);
}

utils::Result<double> ParseSecondsMicros(std::string_view s) {
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return ParseValue(s);
  const std::string_view secs = s.substr(0, dot);
  const std::string_view micros = s.substr(dot + 1);
  if (!allDigits(secs) || !allDigits(micros)) return ParseValue(s);

  if (secs.size() <= 19 && micros.size() <= 19) {
    const uint64_t sv = digitsValue(secs);
    const uint64_t mv = digitsValue(micros);
    // One division of an exact integer count of microseconds rounds correctly.
    if (sv <= kMaxExactInt / 1000000 && mv <= kMaxExactInt - sv * 1000000) {
      return static_cast<double>(sv * 1000000 + mv) / 1e6;
    }
  }
  auto sv = ParseValue(secs);
  auto mv = ParseValue(micros);
  if (!sv.ok() || !mv.ok()) return rangeError(s);  // both are plain digits, so only range can fail
  return *sv + *mv / 1e6;
}

bool IsSecondsMicrosColumn(std::string_view column) {
  return column == "user_cpu" || column == "sys_cpu" || column == "clock_time";
}

}  // namespace mailgauge::metrics
