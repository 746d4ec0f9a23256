#include "pkg/utils/http.hpp"

#include <string>

#include "pkg/utils/ascii.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::utils {
namespace {

// A request target broken down as far as the checks need it.
struct Target {
  std::string Scheme;  // lower case; empty for a path
};

using Check = Result<Target>;

// "%" must start a two-digit hex escape. In a host only the escaped "%" (the zone
// separator) may encode a byte below 0x80 that is written plainly elsewhere.
Status checkEscapes(std::string_view s, bool host) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) {
        return Error("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      if (host && HexValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Error("invalid URL escape " + Quote(s.substr(i, 3)));
      }
      i += 2;
      continue;
    }
    if (!host || static_cast<unsigned char>(c) >= 0x80) continue;
    // Letters, digits, the sub-delimiters, ":" and the brackets of IPv6 literals.
    const bool ok =
        IsLetter(c) || IsDigit(c) || std::string_view("-._~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
    if (!ok) return Error("invalid character " + Quote(std::string_view(&s[i], 1)) + " in host name");
  }
  return Ok();
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port.front() != ':') return false;
  for (const char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Status checkHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) return Error("invalid port " + Quote(port) + " after host");
    return checkEscapes(host.substr(0, close + 1), true);
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) return Error("invalid port " + Quote(port) + " after host");
  }
  return checkEscapes(host, true);
}

Status checkAuthority(std::string_view authority) {
  const size_t at = authority.rfind('@');
  if (auto s = checkHost(at == std::string_view::npos ? authority : authority.substr(at + 1)); !s) return s;
  if (at == std::string_view::npos) return Ok();
  const std::string_view userinfo = authority.substr(0, at);
  for (const char c : userinfo) {
    const bool ok =
        IsLetter(c) || IsDigit(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
    if (!ok) return Error("invalid userinfo");
  }
  return checkEscapes(userinfo, false);
}

// The target of an HTTP request: "*", an absolute path, or an absolute URI.
Check parseRequestTarget(std::string_view raw) {
  for (const char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Error("invalid control character in URL");
  }
  if (raw.empty()) return Error("empty url");
  if (raw == "*") return Target{};

  Target t;
  std::string_view rest = raw;
  // A scheme is a letter, then letters, digits, "+", "-" or ".", up to ":".
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (IsLetter(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error("missing protocol scheme");
      t.Scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }
  for (char& c : t.Scheme) c = utils::ToLower(c);

  // The query is not examined.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (rest.empty() || rest.front() != '/') {
    // With a scheme, a rootless rest is opaque; without one it is no request target.
    if (!t.Scheme.empty()) return t;
    return Error("invalid URI for request");
  }
  if (!t.Scheme.empty() && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto s = checkAuthority(authority); !s) return s.error();
  }
  if (auto s = checkEscapes(rest, false); !s) return s.error();
  return t;
}

}  // namespace

Status ValidateURI(std::string_view uri) {
  auto target = parseRequestTarget(uri);
  if (!target) {
    return Error("invalid URI format: parse " + Quote(uri) + ": " + target.error().Text());
  }
  if (target->Scheme != "http" && target->Scheme != "https") {
    return Error("unsupported scheme: " + target->Scheme);
  }
  return Ok();
}

}  // namespace mailgauge::utils
