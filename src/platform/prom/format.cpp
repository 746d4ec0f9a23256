#include "platform/prom/format.hpp"

#include <charconv>
#include <cmath>

#include "pkg/utils/quote.hpp"

namespace mailgauge::prom::detail {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, uint32_t v, int minDigits) {
  char tmp[8];
  int n = 0;
  do {
    tmp[n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0);
  for (int i = n; i < minDigits; ++i) out += '0';
  while (n > 0) out += tmp[--n];
}

}  // namespace

void AppendShortestFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The scientific form of to_chars is already the shortest round-trip one with at
  // least two exponent digits; only the plain range needs rewriting.
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const std::string_view s(sci, static_cast<size_t>(res.ptr - sci));
  const size_t e = s.find('e');
  int exp = 0;
  const char* expAt = s.data() + e + 1;
  if (*expAt == '+') ++expAt;  // from_chars takes a '-' but no '+'
  std::from_chars(expAt, s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += s;
    return;
  }
  size_t i = 0;
  if (s[0] == '-') {
    out += '-';
    i = 1;
  }
  char digits[24];
  int nd = 0;
  for (; i < e; ++i) {
    if (s[i] != '.') digits[nd++] = s[i];
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, static_cast<size_t>(nd));
    return;
  }
  const int intDigits = exp + 1;
  if (nd <= intDigits) {
    out.append(digits, static_cast<size_t>(nd));
    out.append(static_cast<size_t>(intDigits - nd), '0');
    return;
  }
  out.append(digits, static_cast<size_t>(intDigits));
  out += '.';
  out.append(digits + intDigits, static_cast<size_t>(nd - intDigits));
}

void AppendSampleValue(std::string& out, double v) {
  if (v == 0) {
    out += '0';  // also for -0
    return;
  }
  AppendShortestFloat(out, v);
}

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
  // Most texts need no escape: copy runs between the characters that do.
  for (size_t at; (at = s.find_first_of("\\\n")) != std::string_view::npos;) {
    out.append(s.substr(0, at));
    out += s[at] == '\n' ? "\\n" : "\\\\";
    s.remove_prefix(at + 1);
  }
  out.append(s);
}

void AppendEscapedLabelValue(std::string& out, std::string_view s) {
  for (size_t at; (at = s.find_first_of("\\\"\n")) != std::string_view::npos;) {
    out.append(s.substr(0, at));
    out += s[at] == '\n' ? "\\n" : s[at] == '"' ? "\\\"" : "\\\\";
    s.remove_prefix(at + 1);
  }
  out.append(s);
}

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
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '\n': out += 'n'; break;
      case '\r': out += 'r'; break;
      case '\t': out += 't'; break;
      default:
        out += 'x';
        appendHex(out, b, 2);
    }
    ++i;
  }
  out += '"';
}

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
    case ValueType::kCounter: return "COUNTER";
    case ValueType::kGauge: return "GAUGE";
    case ValueType::kUntyped: break;
  }
  return "UNTYPED";
}

std::string_view TextTypeName(ValueType t) {
  switch (t) {
    case ValueType::kCounter: return "counter";
    case ValueType::kGauge: return "gauge";
    case ValueType::kUntyped: break;
  }
  return "untyped";
}

}  // namespace mailgauge::prom::detail
