#pragma once
// ASCII character classes. Wire formats, configuration text and numbers are read
// byte by byte and must not change with the process locale, so none of these
// consult <cctype>.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace mailgauge::utils {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The six bytes isspace accepts in the C locale.
constexpr bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Space or tab, as isblank in the C locale: the white space inside one line.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Space, tab, CR or LF: IsSpace without the vertical tab and the form feed.
constexpr bool IsBlankOrLineBreak(char c) { return IsBlank(c) || c == '\r' || c == '\n'; }

// A byte of an HTTP token (a header name, a method, a content coding): a visible
// ASCII character other than the separators "(),/:;<=>?@[\]{} and the double quote.
constexpr bool IsTokenChar(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b <= ' ' || b >= 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// The value of a hex digit, or -1 for any other byte.
constexpr int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A-Z to a-z; every other byte unchanged.
constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// a-z to A-Z; every other byte unchanged.
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Equal but for the case of ASCII letters.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// True when no byte has its high bit set, eight at a time.
inline bool AllAscii(std::string_view s) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    high |= word;
  }
  if (i < s.size() && s.size() >= 8) {
    // The last eight bytes, overlapping some already seen, instead of a byte loop.
    uint64_t word;
    std::memcpy(&word, s.data() + s.size() - 8, sizeof word);
    high |= word;
    i = s.size();
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

}  // namespace mailgauge::utils
