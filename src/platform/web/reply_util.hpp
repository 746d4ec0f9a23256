#pragma once
// Small pieces of HTTP/1.x replies shared by the session: no Asio or Beast here.

#include <string>
#include <string_view>

namespace mailgauge::web::detail {

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), whatever the locale.
std::string HttpDate();
// "OK", "Not Found"; "status code 599" for codes without a name.
std::string ReasonPhrase(int status);
// A header name made only of token characters.
bool ValidFieldName(std::string_view name);
// True when the comma-separated list holds token (any letter case).
bool HasToken(std::string_view list, std::string_view token);
// False for 1xx, 204 and 304, whose replies carry no body.
bool BodyAllowed(int status);
// True when the request line at the start of data ends in a well-formed version other
// than HTTP/1.x: that is "not supported" rather than "malformed".
bool OtherMajorVersion(std::string_view data);

}  // namespace mailgauge::web::detail
