/*
 * Chooses the format and compression of a reply from the client's Accept and Accept-Encoding
 * headers. Accept is split into media ranges, sorted by preference and tried in turn against a
 * table of formats; the first match decides, and plain text is the fallback. Accept-Encoding
 * becomes a list of codings with qualities, from which the best offered one is taken. A malformed
 * media range is skipped and the rest still counts, whereas reading of Accept-Encoding stops at
 * the first malformed place and keeps the entries before it.
 */
#include "platform/promhttp/negotiate.hpp"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "pkg/utils/ascii.hpp"
#include "platform/prom/delimited_writer.hpp"
#include "platform/prom/proto_text_writer.hpp"
#include "platform/prom/text_writer.hpp"

namespace mailgauge::promhttp {
namespace {

std::string_view trim(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

// One element of an Accept header. Its strings are views into the header text, which must outlive
// it.
struct MediaRange {
  std::string_view Type;
  std::string_view Subtype;
  double Q = 1;
  std::vector<std::pair<std::string_view, std::string_view>> Params;

  std::string_view Param(std::string_view key) const {
    for (auto it = Params.rbegin(); it != Params.rend(); ++it) {
      if (it->first == key) return it->second;  // a repeated parameter: the last one counts
    }
    return {};
  }
};

// A quality value as a 32-bit float; what does not read as a number counts as 0.
double parseQuality(std::string_view s) {
  // from_chars takes no leading plus, so one is dropped here; with a second sign behind it the
  // text is left alone and fails to parse.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double d = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ptr != s.data() + s.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as 0.
    const bool neg = s.starts_with('-');
    // from_chars gives the same error for both ends of the range, so the sign of the exponent
    // decides: 1e-400 becomes 0 and 1e400 infinity.
    const size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    if (tiny) return 0;
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Catches the empty string, which passes the check of ptr above because start and end are the
  // same.
  if (ec != std::errc()) return 0;
  if (std::isnan(d)) return 0;  // keeps the ordering total
  // Checked before the cast below, since converting a double beyond float's range is undefined.
  if (std::fabs(d) > FLT_MAX)
    return d > 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
  // Rounding to float makes qualities that differ only past its precision equal, so that the
  // sort's later rules decide between them.
  return static_cast<double>(static_cast<float>(d));
}

std::vector<MediaRange> parseAccept(std::string_view header) {
  std::vector<MediaRange> out;
  size_t pos = 0;
  // The bound includes header.size(), so an empty header or a trailing comma yields one empty
  // part, which is dropped below for having no slash.
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    if (comma == std::string_view::npos) comma = header.size();
    const std::string_view part = trim(header.substr(pos, comma - pos), " ");
    pos = comma + 1;

    const size_t semi = part.find(';');
    const std::string_view range = part.substr(0, semi);
    MediaRange m;
    const size_t slash = range.find('/');
    m.Type = trim(range.substr(0, slash), " ");
    if (slash == std::string_view::npos) {
      if (m.Type != "*") continue;
      m.Subtype = "*";
    } else {
      const std::string_view sub = range.substr(slash + 1);
      if (sub.find('/') != std::string_view::npos) continue;
      m.Subtype = trim(sub, " ");
    }
    if (semi != std::string_view::npos) {
      std::string_view rest = part.substr(semi + 1);
      while (true) {
        const size_t next = rest.find(';');
        const std::string_view param = rest.substr(0, next);
        const size_t eq = param.find('=');
        if (eq != std::string_view::npos) {
          const std::string_view key = trim(param.substr(0, eq), " ");
          // The quality is kept apart from the parameters, so Param never finds "q".
          if (key == "q") {
            m.Q = parseQuality(param.substr(eq + 1));
          } else {
            m.Params.emplace_back(key, trim(param.substr(eq + 1), " "));
          }
        }
        if (next == std::string_view::npos) break;
        rest.remove_prefix(next + 1);
      }
    }
    out.push_back(std::move(m));
  }
  // Falling quality; at equal quality a specific type, then a specific subtype,
  // before a wildcard; otherwise header order.
  std::stable_sort(out.begin(), out.end(), [](const MediaRange& a, const MediaRange& b) {
    if (a.Q != b.Q) return a.Q > b.Q;
    const bool aw = a.Type == "*", bw = b.Type == "*";
    if (aw != bw) return bw;
    const bool asw = a.Subtype == "*", bsw = b.Subtype == "*";
    if (asw != bsw) return bsw;
    return false;
  });
  return out;
}

// The formats we write, one row each. A media range picks the row whose type,
// subtype and parameter it names (and, for protobuf, the message it names); the
// first row is the one given when no range picks any.
struct FormatRow {
  std::string_view Type;
  std::string_view Subtype;
  std::string_view Proto;  // the proto parameter required, when not empty
  std::string_view Key;    // the parameter that picks the row
  std::string_view Value;
  bool Bare;  // the row is picked without the parameter too
  std::string_view ContentType;
  const prom::detail::FormatWriter& (*Writer)();

  bool Matches(const MediaRange& m) const {
    if (m.Type != Type || m.Subtype != Subtype) return false;
    if (!Proto.empty() && m.Param("proto") != Proto) return false;
    const std::string_view v = m.Param(Key);
    // With Bare, "text/plain" and "text/plain;version=0.0.4" both pick the text row, while
    // "text/plain;version=1.0.0" does not.
    return v == Value || (Bare && v.empty());
  }
};

constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";
// clang-format off
const FormatRow kFormats[] = {
    {"text", "plain", {}, "version", "0.0.4", true,
     "text/plain; version=0.0.4; charset=utf-8",
     prom::detail::TextWriter},
    {"application", "vnd.google.protobuf", kProtoMessage, "encoding", "delimited", false,
     "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited",
     prom::detail::DelimitedWriter},
    {"application", "vnd.google.protobuf", kProtoMessage, "encoding", "text", false,
     "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
     prom::detail::ProtoTextWriter},
    {"application", "vnd.google.protobuf", kProtoMessage, "encoding", "compact-text", false,
     "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text",
     prom::detail::CompactTextWriter},
};
// clang-format on

bool isTokenOrSlash(char c) { return utils::IsTokenChar(c) || c == '/'; }

std::string_view skipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && utils::IsBlankOrLineBreak(s[i])) ++i;
  return s.substr(i);
}

// "0" or "1", then optionally "." and digits; negative when malformed.
double expectQuality(std::string_view& s) {
  // s is taken by reference and moved past what was read, so the caller goes on right behind the
  // number.
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return -1;
  double q = s[0] == '1' ? 1 : 0;
  s.remove_prefix(1);
  if (!s.starts_with('.')) return q;
  s.remove_prefix(1);
  double scale = 1;
  double frac = 0;
  size_t i = 0;
  for (; i < s.size() && utils::IsDigit(s[i]); ++i) {
    if (scale < 1e18) {  // later digits no longer change a double
      frac = frac * 10 + (s[i] - '0');
      scale *= 10;
    }
  }
  s.remove_prefix(i);
  // For "0.25" frac is 25 and scale 100, which gives 0.25; for "1." they are 0 and 1, which gives
  // 1.
  return q + frac / scale;
}

}  // namespace

namespace detail {
std::vector<EncodingEntry> ParseAcceptEncoding(std::string_view header) {
  std::vector<EncodingEntry> entries;
  std::string_view s = trim(header, " \t");
  while (true) {
    size_t i = 0;
    while (i < s.size() && isTokenOrSlash(s[i])) ++i;
    // The quality stays 1 unless a "q=" follows.
    EncodingEntry entry{s.substr(0, i), 1};
    if (entry.Value.empty()) break;
    s = skipSpace(s.substr(i));
    if (s.starts_with(';')) {
      s = skipSpace(s.substr(1));
      if (!s.starts_with("q=")) break;
      s.remove_prefix(2);
      entry.Q = expectQuality(s);
      // The entry is not yet in the list, so a coding with a bad quality is lost along with those
      // after it: "zstd, gzip;q=x" yields zstd alone.
      if (entry.Q < 0) break;
    }
    entries.push_back(entry);
    s = skipSpace(s);
    if (!s.starts_with(',')) break;
    s = skipSpace(s.substr(1));
  }
  return entries;
}
}  // namespace detail

Negotiated NegotiateFormat(std::string_view accept) {
  // Outlives the loop's turns: a range that picks no row can still set the escaping for the row
  // picked later. Unknown values leave it as it was.
  std::string_view escaping = "underscores";
  const auto finish = [&](const FormatRow& row) {
    Negotiated n{std::string(row.ContentType), &row.Writer()};
    n.ContentType += "; escaping=";
    n.ContentType += escaping;
    return n;
  };
  for (const MediaRange& m : parseAccept(accept)) {
    const std::string_view e = m.Param("escaping");
    if (e == "allow-utf-8" || e == "underscores" || e == "dots" || e == "values") escaping = e;
    for (const FormatRow& row : kFormats) {
      if (row.Matches(m)) return finish(row);
    }
  }
  return finish(kFormats[0]);
}

Compression NegotiateCompression(std::string_view accept_encoding) {
  static constexpr Compression kOffers[] = {Compression::kIdentity, Compression::kGzip, Compression::kZstd};
  const auto entries = detail::ParseAcceptEncoding(accept_encoding);
  Compression best = Compression::kIdentity;
  // Below zero, so that a coding refused with q=0 still registers; if nothing matches, identity
  // stands.
  double best_q = -1;
  for (const Compression offer : kOffers) {
    for (const auto& entry : entries) {
      // Only a higher quality replaces the best so far, so ties go to the earlier offer: "gzip,
      // zstd" gives gzip, "gzip;q=0.5, zstd" gives zstd, and "*" gives identity.
      if (entry.Q > best_q && (entry.Value == "*" || utils::EqualFold(entry.Value, CompressionName(offer)))) {
        best_q = entry.Q;
        best = offer;
      }
    }
  }
  // Needed for headers such as "gzip;q=0", where the loop leaves gzip as best although the client
  // refused it.
  if (best_q == 0) return Compression::kIdentity;  // nothing acceptable: send it plain
  return best;
}

// These names serve both to match Accept-Encoding entries and as the Content-Encoding value the
// handler sends, so they must stay the registered coding names.
std::string_view CompressionName(Compression c) {
  switch (c) {
    case Compression::kGzip:
      return "gzip";
    case Compression::kZstd:
      return "zstd";
    case Compression::kIdentity:
      break;
  }
  return "identity";
}

}  // namespace mailgauge::promhttp
