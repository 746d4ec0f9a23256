/*
 * Converts between nanosecond counts and texts such as "1m30s". FormatDuration fills a small
 * buffer from its end backwards, smallest unit first, with fmtFrac and fmtInt each returning the
 * new start index. ParseDuration reads left to right, adds up the number and unit pairs as an
 * unsigned magnitude and applies the sign last. Both use uint64_t because the lowest int64_t has
 * the magnitude 2^63, which the signed type cannot hold.
 */
#include "pkg/utils/duration.hpp"

#include <array>
#include <cstdint>

#include "pkg/utils/ascii.hpp"

namespace mailgauge::utils {
namespace {

// Writes v's fraction digits (prec of them) right-aligned before buf[w],
// dropping trailing zeros and the point when nothing is left; returns the new w.
int fmtFrac(char* buf, int w, uint64_t& v, int prec) {
  // Leaves v divided by 10^prec, ready for fmtInt. For v = 1500 and prec = 3 the digits come out
  // as 0, 0, 5: the zeros are skipped, ".5" is written and v ends as 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs those digits.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Works byte by byte, so a micro sign in a rejected text shows as \xc2\xb5.
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

Error invalid(std::string_view orig) { return Error("time: invalid duration " + quote(orig)); }

// 2^63 is a valid magnitude for a negative duration and one too many for a positive one.
constexpr uint64_t kOverflow = uint64_t{1} << 63;

// Returns the unit's length in nanoseconds, or 0 for an unknown unit; the caller must test for 0
// before dividing by it.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

}  // namespace

std::string FormatDuration(Duration d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes.
  std::array<char, 32> arr{};
  char* buf = arr.data();
  int w = static_cast<int>(arr.size());
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating in unsigned arithmetic is defined even for the lowest int64_t, where negating n
  // itself would overflow.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, arr.size() - static_cast<size_t>(w));
    }
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first, because the buffer is filled backwards.
      buf[--w] = '\xB5';  // U+00B5, the micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9);
    // For 90s, u is 90 here: "30" is written, u becomes 1 and gives "1m", then u reaches 0 and the
    // hours are left out.
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, arr.size() - static_cast<size_t>(w));
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid(orig);
  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid(orig);
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tested before multiplying so that v * 10 cannot wrap; the second test catches the last
      // digit going past 2^63.
      if (v > kOverflow / 10) return invalid(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kOverflow) return invalid(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction part.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Digits beyond what f can hold are read but ignored, and scale stays in step with the
        // digits f did take.
        if (overflow) continue;
        if (f > (kOverflow - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kOverflow) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Accepts "1.s" and ".5s", but not a point without digits on either side.
    if (!pre && !post) return invalid(orig);
    // Unit.
    size_t k = 0;
    while (k < s.size() && !(s[k] == '.' || IsDigit(s[k]))) ++k;
    if (k == 0) return Error("time: missing unit in duration " + quote(orig));
    // The unit runs up to the next digit or point, so a space becomes part of it: "1h 30m" fails
    // on the unknown unit "h ".
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const uint64_t unit = unitOf(u);
    if (unit == 0) return Error("time: unknown unit " + quote(u) + " in duration " + quote(orig));
    if (v > kOverflow / unit) return invalid(orig);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so half of 3.6e12 is added to the whole hour, giving
      // 5.4e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOverflow) return invalid(orig);
    }
    // d and v are each at most 2^63, so their sum can wrap to 0 in 64 bits: compare first.
    if (v > kOverflow - d) return invalid(orig);
    d += v;
  }
  // A d of 2^63 is allowed only with a minus sign, so this return comes before the range test; the
  // unsigned negation then yields the lowest int64_t.
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - d));
  if (d > kOverflow - 1) return invalid(orig);
  return Duration(static_cast<int64_t>(d));
}

}  // namespace mailgauge::utils
