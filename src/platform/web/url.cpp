/*
 * Splits a request target into host, path and query, and holds the escaping, cleaning and
 * address-splitting helpers around that. ParseTarget cuts off the query before it decodes the path
 * with UnescapePath, so an escaped "%3F" stays a path character. Cleaning is a separate call:
 * ParseTarget leaves ".." segments as they are. The functions share no state, and malformed input
 * comes back as an error value.
 */
#include "platform/web/url.hpp"

#include <vector>

#include "pkg/utils/ascii.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::web::detail {

namespace {

// '%' and '?' are left out, so EscapePath writes them as "%25" and "%3F" and they can't be read
// back as an escape or a query.
bool keepInPath(unsigned char b) {
  const auto c = static_cast<char>(b);
  return utils::IsLetter(c) || utils::IsDigit(c) || std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

utils::Error addrError(std::string_view addr, std::string_view why) {
  return utils::Error("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

utils::Result<std::string> UnescapePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // The length test comes first to keep both digit reads in range: in "a%4", i is 1 and 1 + 2 >=
    // 3 fails the escape.
    if (i + 2 >= s.size() || utils::HexValue(s[i + 1]) < 0 || utils::HexValue(s[i + 2]) < 0) {
      return utils::Error("invalid URL escape " + utils::Quote(s.substr(i, 3)));
    }
    // "%2F" gives 2 * 16 + 15 = 47, a '/', so only RawPath still tells an escaped slash from a
    // real one.
    out += static_cast<char>(utils::HexValue(s[i + 1]) * 16 + utils::HexValue(s[i + 2]));
    i += 2;
  }
  return out;
}

utils::Status ParseTarget(Request& r) {
  std::string_view rest = r.Target;
  if (r.Method == "CONNECT" && !rest.starts_with("/")) {
    // Authority form: the target names the host and there is no path.
    r.Host = std::string(rest);
    r.Path.clear();
    r.RawPath.clear();
    r.RawQuery.clear();
    return utils::Ok();
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    r.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  } else {
    r.RawQuery.clear();
  }
  if (!rest.starts_with("/")) {
    // Absolute form "scheme://authority/path": the authority replaces the Host header.
    if (auto s = rest.find("://"); s != std::string_view::npos && s > 0) {
      std::string_view auth = rest.substr(s + 3);
      size_t slash = auth.find('/');
      std::string_view host = auth.substr(0, slash);
      if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
      r.Host = std::string(host);
      rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    }
  }
  // Decoding comes before both path assignments, so a bad escape leaves Path and RawPath
  // untouched, though RawQuery and Host may already be set.
  auto path = UnescapePath(rest);
  if (!path) return path.error();
  r.RawPath = std::string(rest);
  r.Path = std::move(path).value();
  return utils::Ok();
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> segs;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    // npos has to become p.size(): npos + 1 wraps to 0 and the scan would start over.
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  if (out.empty()) return "/";
  // Only the input's last character counts: "/a/b/../" gives "/a/", but "/a/b/.." gives "/a".
  if (p.back() == '/') out += '/';
  return out;
}

std::string PercentEscape(std::string_view s, bool (*keep)(unsigned char), bool lower_hex) {
  const char* hex = lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type keeps both hex indexes within 0 to 15 for bytes above 127.
  for (unsigned char c : s) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string EscapePath(std::string_view p) { return PercentEscape(p, keepInPath, false); }

utils::Result<HostPort> SplitHostPort(std::string_view hostport) {
  size_t i = hostport.rfind(':');
  // Empty input leaves here too, so front() below has a character to read.
  if (i == std::string_view::npos) return addrError(hostport, "missing port in address");
  size_t j = 0, k = 0;
  HostPort hp;
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, "missing port in address");
    // The last colon must directly follow the bracket: in "[v6]:80", end is 3 and i is 4.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return addrError(hostport, "too many colons in address");
      return addrError(hostport, "missing port in address");
    }
    hp.Host = std::string(hostport.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    hp.Host = std::string(hostport.substr(0, i));
    if (hp.Host.find(':') != std::string::npos) return addrError(hostport, "too many colons in address");
  }
  // j and k skip the bracket pair accepted above; without one, both are 0 and a bracket anywhere
  // is refused.
  if (hostport.find('[', j) != std::string_view::npos) return addrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return addrError(hostport, "unexpected ']' in address");
  hp.Port = std::string(hostport.substr(i + 1));
  return hp;
}

// A failed split returns the input whole, so "[v6]" keeps its brackets while "[v6]:80" gives "v6".
std::string StripHostPort(std::string_view h) {
  if (h.find(':') == std::string_view::npos) return std::string(h);
  auto hp = SplitHostPort(h);
  return hp ? hp->Host : std::string(h);
}

}  // namespace mailgauge::web::detail
