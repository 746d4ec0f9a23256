/*
 * Turns numbers, strings and value types into the spellings of the text and protobuf-text formats.
 * Floats get the shortest digits that read back to the same value, through a quick path for
 * integers and std::to_chars for the rest. The Write functions put characters at out and return
 * the new end, without a terminating zero, so the caller must provide the room. The Append
 * functions add to a string, and the escaping ones copy ordinary text unchanged.
 */
#include "platform/prom/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "pkg/utils/quote.hpp"

namespace mailgauge::prom::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr double kMaxExactInt = 9007199254740992.0;  // 2^53
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits come out lowest first, so they are stored and then read backwards; eight hold any
// uint32_t. The value 0xa with min_digits 2 gives 0a.
void appendHex(std::string& out, uint32_t v, int min_digits) {
  char tmp[8];
  int n = 0;
  do {
    tmp[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  for (int i = n; i < min_digits; ++i) out += '0';
  while (n > 0) out += tmp[--n];
}

// |v| < 2^53, v != 0: the 'g' form of an exact integer. Up to six digits it is
// written plainly, beyond that as d.ddde+XX (the exponent is then 06 to 15).
char* writeInteger(char* out, int64_t v) {
  char buf[24];
  char* const end = buf + sizeof buf;
  char* p = end;
  auto u = static_cast<uint64_t>(v < 0 ? -v : v);
  // Fills buf from its end, two digits per division: 1234567 yields 67, 45, 23 and then the single
  // 1.
  while (u >= 100) {
    const auto two = static_cast<size_t>(u % 100) * 2;
    u /= 100;
    *--p = kDigitPairs[two + 1];
    *--p = kDigitPairs[two];
  }
  if (u >= 10) {
    *--p = kDigitPairs[u * 2 + 1];
    *--p = kDigitPairs[u * 2];
  } else {
    *--p = static_cast<char>('0' + u);
  }
  const auto nd = static_cast<size_t>(end - p);
  if (v < 0) *out++ = '-';
  if (nd <= 6) {
    std::memcpy(out, p, nd);
    return out + nd;
  }
  // The first digit is not zero, so the scan stops there at the latest. 1200000 has seven digits,
  // of which two remain, and becomes 1.2e+06.
  size_t sig = nd;
  while (p[sig - 1] == '0') --sig;
  *out++ = p[0];
  if (sig > 1) {
    *out++ = '.';
    std::memcpy(out, p + 1, sig - 1);
    out += sig - 1;
  }
  const size_t exp = nd - 1;
  *out++ = 'e';
  *out++ = '+';
  *out++ = static_cast<char>('0' + exp / 10);
  *out++ = static_cast<char>('0' + exp % 10);
  return out;
}

}  // namespace

char* WriteShortestFloat(char* out, double v) {
  if (std::isnan(v)) {
    std::memcpy(out, "NaN", 3);
    return out + 3;
  }
  if (std::isinf(v)) {
    std::memcpy(out, v > 0 ? "+Inf" : "-Inf", 4);
    return out + 4;
  }
  // Most statistics are counts. Below 2^53 every integer is exact and its
  // neighbours are at most 1 away, so its own digits without trailing zeros are
  // the shortest that read back; that skips the general conversion.
  if (v != 0 && v > -kMaxExactInt && v < kMaxExactInt && v == static_cast<double>(static_cast<int64_t>(v))) {
    // The range test comes before the cast because converting a double outside int64_t is
    // undefined. Zero is left to the general path, which keeps the sign of -0.
    return writeInteger(out, static_cast<int64_t>(v));
  }
  return WriteShortestFloatGeneral(out, v);
}

// Expects a finite v, since the parsing below relies on an exponent being there;
// WriteShortestFloat deals with NaN and the infinities first.
char* WriteShortestFloatGeneral(char* out, double v) {
  // The scientific form of to_chars is already the shortest round-trip one with at
  // least two exponent digits; only the plain range needs rewriting.
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view s(sci, static_cast<size_t>(res.ptr - sci));
  const size_t e = s.find('e');
  int exp = 0;
  // Starts after the e and its sign, so e-05 reads as 5 and is negated below.
  for (size_t k = e + 2; k < s.size(); ++k) exp = exp * 10 + (s[k] - '0');
  if (s[e + 1] == '-') exp = -exp;
  // Exponents from -4 to 5 are written plainly: 0.0001 stays as it is, while 0.00001 becomes
  // 1e-05.
  if (exp < -4 || exp >= 6) {
    std::memcpy(out, s.data(), s.size());
    return out + s.size();
  }
  size_t i = 0;
  if (s[0] == '-') {
    *out++ = '-';
    i = 1;
  }
  char digits[24];
  int nd = 0;
  for (; i < e; ++i) {
    if (s[i] != '.') digits[nd++] = s[i];
  }
  if (exp < 0) {
    *out++ = '0';
    *out++ = '.';
    // 2.5e-04 has the digits 25 and exponent -4, so three zeros go in front: 0.00025.
    for (int k = 0; k < -exp - 1; ++k) *out++ = '0';
    std::memcpy(out, digits, static_cast<size_t>(nd));
    return out + nd;
  }
  const int int_digits = exp + 1;
  // No digits are left for a fraction: 1.2e+02 has the digits 12 and needs three, so one zero is
  // added to make 120.
  if (nd <= int_digits) {
    std::memcpy(out, digits, static_cast<size_t>(nd));
    out += nd;
    for (int k = nd; k < int_digits; ++k) *out++ = '0';
    return out;
  }
  std::memcpy(out, digits, static_cast<size_t>(int_digits));
  out += int_digits;
  *out++ = '.';
  // 1.2325e+02 has the digits 12325, three of them before the point: 123.25.
  std::memcpy(out, digits + int_digits, static_cast<size_t>(nd - int_digits));
  return out + (nd - int_digits);
}

char* WriteSampleValue(char* out, double v) {
  if (v == 0) {
    *out = '0';  // also for -0
    return out + 1;
  }
  return WriteShortestFloat(out, v);
}

void AppendShortestFloat(std::string& out, double v) {
  char buf[kMaxFloatText];
  out.append(buf, WriteShortestFloat(buf, v));
}

void AppendSampleValue(std::string& out, double v) {
  char buf[kMaxFloatText];
  out.append(buf, WriteSampleValue(buf, v));
}

// Spells the special values in lower case and without a plus sign, unlike WriteShortestFloat.
// Finite values keep the sign of -0, which AppendSampleValue drops.
void AppendProtoTextFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    AppendShortestFloat(out, v);
  }
}

void AppendEscapedHelp(std::string& out, std::string_view s) {
  // One pass copying the runs between the characters that need an escape.
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' && c != '\n') continue;
    out.append(s.data() + from, i - from);
    out += c == '\n' ? "\\n" : "\\\\";
    from = i + 1;
  }
  // The run after the last escape, or the whole string when nothing needed one.
  out.append(s.data() + from, s.size() - from);
}

// Like AppendEscapedHelp, but a double quote is escaped too: a"b becomes a\"b. The surrounding
// quotes are left to the caller.
void AppendEscapedLabelValue(std::string& out, std::string_view s) {
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' && c != '"' && c != '\n') continue;
    out.append(s.data() + from, i - from);
    out += c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\";
    from = i + 1;
  }
  out.append(s.data() + from, s.size() - from);
}

// Adds the surrounding quotes itself. Each pass takes one ASCII byte, one whole UTF-8 character or
// one byte that does not decode, so i always advances.
void AppendProtoTextString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b >= 0x80) {
      char32_t cp = 0;
      const size_t n = utils::DecodeUtf8(s, i, cp);
      if (n == 0) {  // not UTF-8: the byte itself
        out += "\\x";
        appendHex(out, b, 2);
        ++i;
      } else if (cp <= 0x9f) {
        out += "\\u";
        appendHex(out, cp, 4);
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    out += '\\';
    switch (b) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\t':
        out += 't';
        break;
      default:
        out += 'x';
        appendHex(out, b, 2);
    }
    ++i;
  }
  out += '"';
}

// Name and help are quoted, but label names are joined bare, as in {a,b}. The constLabels part is
// always empty.
std::string DescString(const Desc& d) {
  std::string out = "Desc{fqName: " + utils::Quote(d.FqName()) + ", help: " + utils::Quote(d.Help()) +
                    ", constLabels: {}, variableLabels: {";
  for (size_t i = 0; i < d.VariableLabels().size(); ++i) {
    if (i) out += ',';
    out += d.VariableLabels()[i];
  }
  out += "}}";
  return out;
}

std::string_view ProtoTypeName(ValueType t) {
  switch (t) {
    case ValueType::kCounter:
      return "COUNTER";
    case ValueType::kGauge:
      return "GAUGE";
    case ValueType::kUntyped:
      break;
  }
  // Reached for kUntyped and for a value outside the enumeration. The view is of a literal, so it
  // stays valid.
  return "UNTYPED";
}

std::string_view TextTypeName(ValueType t) {
  switch (t) {
    case ValueType::kCounter:
      return "counter";
    case ValueType::kGauge:
      return "gauge";
    case ValueType::kUntyped:
      break;
  }
  return "untyped";
}

}  // namespace mailgauge::prom::detail
