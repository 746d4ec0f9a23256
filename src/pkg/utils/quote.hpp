#pragma once
#include <string>
#include <string_view>

namespace mailgauge::utils {

// A double-quoted literal of s: \" and \\ escaped, \a \b \f \n \r \t \v for those
// controls, \xNN for other control bytes, DEL and bytes that are not valid UTF-8,
// \uNNNN or \UNNNNNNNN for other non-printable code points; printable text as is.
std::string Quote(std::string_view s);

// Appends Quote(s) without the surrounding quotes.
void AppendQuotedBody(std::string& out, std::string_view s);

// True when s is valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool ValidUtf8(std::string_view s);

// The number of code points in s, each byte of an invalid sequence counting as one.
size_t CountCodePoints(std::string_view s);

// The first n code points of s, counted as CountCodePoints does.
std::string_view PrefixCodePoints(std::string_view s, size_t n);

// Decodes one code point at s[i]; returns its length, or 0 when the bytes there are
// not valid UTF-8. cp receives the code point.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp);

}  // namespace mailgauge::utils
