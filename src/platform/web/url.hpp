#pragma once
// URL and address helpers shared by the router and the server: path cleaning,
// percent-decoding and host:port splitting, with the error texts the server's
// replies and listen errors use.

#include <string>
#include <string_view>

#include "platform/web/http.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::web::detail {

// Fills Path, RawPath, RawQuery (and Host for an absolute target) of r from r.Target.
// Fails on a malformed percent escape ("invalid URL escape \"%zz\"").
utils::Status ParseTarget(Request& r);

// Adds a missing leading "/", resolves "." and "..", collapses "//"; keeps a trailing "/".
std::string CleanPath(std::string_view p);

// Writes every byte of s for which keep is false as "%" and two hex digits.
std::string PercentEscape(std::string_view s, bool (*keep)(unsigned char), bool lower_hex);

// Percent-escapes p for use as a URL path ("/a b" -> "/a%20b").
std::string EscapePath(std::string_view p);

// Decodes %XX escapes; "+" stays as it is.
utils::Result<std::string> UnescapePath(std::string_view s);

struct HostPort {
  std::string Host;
  std::string Port;
};
// Splits "host:port", "[v6]:port" or ":port"; errors read "address X: too many colons in address".
utils::Result<HostPort> SplitHostPort(std::string_view hostport);

// The host without a port, or the input unchanged when it has no valid port.
std::string StripHostPort(std::string_view h);

}  // namespace mailgauge::web::detail
