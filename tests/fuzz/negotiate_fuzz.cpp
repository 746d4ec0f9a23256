// Accept and Accept-Encoding negotiation.
//
// The first part of the input builds well-formed headers from a small vocabulary
// (media types, parameters, qualities, codings, blanks) whose outcome a plain
// reading of the negotiation rules predicts; the rest is taken as raw headers
// (Accept, NUL, Accept-Encoding), which must give well-formed answers, and to
// which a last "*/*;q=0" entry must change nothing.

#include <algorithm>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/prom/text_writer.hpp"
#include "platform/promhttp/negotiate.hpp"
#include "pkg/utils/ascii.hpp"
#include "pkg/utils/quote.hpp"

namespace {

namespace promhttp = mailgauge::promhttp;
using mailgauge::utils::Quote;

// Ends in "; " so that "encoding=" can follow directly, while kTextType has no trailing separator
// and gets "; escaping=" appended. checkWellFormed also uses this constant as a prefix, so the
// exact blanks matter in both places.
constexpr std::string_view kProtoBase = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; ";
constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";

// Reads bytes off the front of the input; zeros once it is used up.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // pos_ stops at size_, so Rest() stays a valid, possibly empty view even after reads past the
  // end.
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  // n must not be 0. An exhausted input picks index 0, so an empty input builds two headers
  // without entries.
  size_t Pick(size_t n) { return Next() % n; }
  std::string_view Rest() const { return {reinterpret_cast<const char*>(data_) + pos_, size_ - pos_}; }

 private:
  // Borrowed from the fuzzer's buffer, as are the views from Rest(); neither may outlive the
  // current input.
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Qualities as written and in thousandths; index 0 writes none (1).
constexpr std::pair<std::string_view, int> kQualities[] = {{"", 1000},   {"1", 1000},  {"0", 0},       {"0.5", 500},
                                                           {"0.9", 900}, {"0.001", 1}, {"0.500", 500}, {"1.000", 1000}};

std::string_view blank(Bytes& in) {
  static constexpr std::string_view kBlanks[] = {"", "", " ", "  "};
  // The empty blank is listed twice so that half of the byte values write none. Each call uses up
  // one input byte.
  return kBlanks[in.Pick(4)];
}

struct MediaEntry {
  std::string type, subtype;
  std::vector<std::pair<std::string, std::string>> params;
  // In thousandths, so that qualities compare exactly as integers. It can end up lower than the
  // "q" parameter says, because writeMedia sets it to 0 for a badly spaced quality.
  int q = 1000;

  // Gives the first value of the key, or an empty string if it is absent. The two cases stay
  // distinct because mediaEntry writes no empty values, and it adds a key at most once per entry.
  std::string Param(std::string_view key) const {
    for (const auto& [k, v] : params) {
      if (k == key) return v;
    }
    return "";
  }
};

MediaEntry mediaEntry(Bytes& in) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {{"text", "plain"},
                                                                             {"application", "vnd.google.protobuf"},
                                                                             {"application", "openmetrics-text"},
                                                                             {"*", "*"},
                                                                             {"text", "*"},
                                                                             {"application", "json"}};
  static constexpr std::string_view kVersions[] = {"0.0.4", "1.0.0", "0.0.1"};
  static constexpr std::string_view kEncodings[] = {"delimited", "text", "compact-text", "json"};
  static constexpr std::string_view kEscapings[] = {"underscores", "values", "dots", "allow-utf-8", "bogus"};
  MediaEntry e;
  const auto& t = kTypes[in.Pick(std::size(kTypes))];
  e.type = t.first;
  e.subtype = t.second;
  // One bit per optional parameter: 1 version, 2 proto, 4 encoding, 8 escaping. Bit 16 swaps in a
  // message name that must not match and has an effect only together with bit 2; bit 32 reorders.
  // A mask of 7, for example, gives version, the matching proto and an encoding.
  const uint8_t mask = in.Next();
  if (mask & 1) e.params.emplace_back("version", kVersions[in.Pick(std::size(kVersions))]);
  if (mask & 2)
    e.params.emplace_back("proto", (mask & 16) ? "io.prometheus.client.Other" : "io.prometheus.client.MetricFamily");
  if (mask & 4) e.params.emplace_back("encoding", kEncodings[in.Pick(std::size(kEncodings))]);
  if (mask & 8) e.params.emplace_back("escaping", kEscapings[in.Pick(std::size(kEscapings))]);
  const auto& q = kQualities[in.Pick(std::size(kQualities))];
  if (!q.first.empty()) e.params.emplace_back("q", q.first);
  e.q = q.second;
  // The quality was appended last, so moving the first parameter to the end can put another one
  // behind it: "version, q" becomes "q, version". That is how writeMedia gets to see a quality
  // followed by ";". The inner test keeps the middle iterator within an empty vector.
  if (mask & 32) std::rotate(e.params.begin(), e.params.begin() + (e.params.empty() ? 0 : 1), e.params.end());
  return e;
}

// Writes the entries with blanks around the separators. A quality followed by a
// blank before the next ";" does not read as a number and counts as 0: the Accept
// parser reads the whole parameter value, blank included. e.q is adjusted to match.
std::string writeMedia(std::vector<MediaEntry>& entries, Bytes& in) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    // A blank in front of the comma does not touch the quality; only one before a ";" inside the
    // same entry does.
    if (i > 0) out += std::string(blank(in)) + "," + std::string(blank(in));
    out += entries[i].type + "/" + entries[i].subtype;
    bool afterQ = false;
    for (const auto& [k, v] : entries[i].params) {
      const std::string_view before = blank(in);
      // "text/plain;q=0.5 ;version=0.0.4" counts as quality 0, while the same text without the
      // blank keeps 500.
      if (afterQ && !before.empty()) entries[i].q = 0;
      out += std::string(before) + ";" + std::string(blank(in)) + k + "=" + v;
      afterQ = k == "q";
    }
  }
  return out;
}

// Takes a copy because it sorts the entries; the caller's list stays in header order. Call it only
// after writeMedia, which may still lower qualities.
std::string expectedFormat(std::vector<MediaEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const MediaEntry& a, const MediaEntry& b) {
    if (a.q != b.q) return a.q > b.q;
    if ((a.type == "*") != (b.type == "*")) return b.type == "*";
    return a.subtype != "*" && b.subtype == "*";
  });
  // Kept across entries: a known escaping on an entry that is passed over still applies to the one
  // that matches later, unless a later one replaces it. "application/json;escaping=dots,
  // text/plain" therefore expects the text format with escaping=dots. An unknown name such as
  // "bogus" leaves the previous value in place.
  std::string escaping = "underscores";
  // Quality affects only the order here. An entry with quality 0 is not skipped and can still be
  // the one that matches.
  for (const auto& e : entries) {
    const std::string esc = e.Param("escaping");
    if (esc == "underscores" || esc == "values" || esc == "dots" || esc == "allow-utf-8") escaping = esc;
    const std::string enc = e.Param("encoding");
    // All three parts are needed: a missing or different proto, or an encoding such as "json",
    // makes the entry fall through to the next one.
    if (e.type == "application" && e.subtype == "vnd.google.protobuf" &&
        e.Param("proto") == "io.prometheus.client.MetricFamily" &&
        (enc == "delimited" || enc == "text" || enc == "compact-text")) {
      return std::string(kProtoBase) + "encoding=" + enc + "; escaping=" + escaping;
    }
    const std::string version = e.Param("version");
    // A text/plain entry without a version counts as 0.0.4; one asking for 1.0.0 is passed over.
    if (e.type == "text" && e.subtype == "plain" && (version.empty() || version == "0.0.4")) {
      return std::string(kTextType) + "; escaping=" + escaping;
    }
  }
  return std::string(kTextType) + "; escaping=" + escaping;
}

// Offers in order; an entry naming the offer or "*" with a strictly higher quality
// takes it; a best quality of 0 means no compression.
promhttp::Compression expectedCompression(const std::vector<std::pair<std::string, int>>& entries) {
  // The order settles ties, since a later offer needs a strictly higher quality: "*" alone gives
  // identity, and "gzip, zstd" gives gzip.
  const std::pair<promhttp::Compression, std::string_view> offers[] = {{promhttp::Compression::kIdentity, "identity"},
                                                                       {promhttp::Compression::kGzip, "gzip"},
                                                                       {promhttp::Compression::kZstd, "zstd"}};
  promhttp::Compression best = promhttp::Compression::kIdentity;
  // Below any real quality, so that an entry with quality 0 is still recorded and can be told
  // apart from no matching entry at all.
  int bestQ = -1;
  for (const auto& [offer, name] : offers) {
    for (const auto& [coding, q] : entries) {
      if ((coding == "*" || mailgauge::utils::EqualFold(coding, name)) && q > bestQ) {
        bestQ = q;
        best = offer;
      }
    }
  }
  // For "gzip;q=0" the loop leaves gzip as best with quality 0, which must not be chosen. With no
  // matching entry bestQ is still -1 and best is still identity.
  return bestQ == 0 ? promhttp::Compression::kIdentity : best;
}

void checkWellFormed(const promhttp::Negotiated& n, std::string_view accept) {
  std::string_view type = n.ContentType;
  const size_t esc = type.rfind("; escaping=");
  FUZZ_CHECK(esc != std::string_view::npos, "{}: Content-Type {}", Quote(accept), Quote(n.ContentType));
  // 11 is the length of "; escaping=". The scheme has to be the last parameter, as everything
  // after the marker is compared as its name.
  const std::string_view scheme = type.substr(esc + 11);
  type = type.substr(0, esc);
  FUZZ_CHECK(scheme == "underscores" || scheme == "values" || scheme == "dots" || scheme == "allow-utf-8",
             "{}: escaping {}", Quote(accept), Quote(scheme));
  // The writer's address tells which format the body will have, so the checks below tie the
  // announced type to the writer actually picked.
  const bool text = n.Writer == &mailgauge::prom::detail::TextWriter();
  const std::string_view want = text ? kTextType : std::string_view();
  if (text) {
    FUZZ_CHECK(type == want, "{}: text format with Content-Type {}", Quote(accept), Quote(n.ContentType));
  } else {
    // Only a prefix check, because the encoding parameter still follows in type.
    FUZZ_CHECK(type.starts_with(kProtoBase), "{}: protobuf format with Content-Type {}", Quote(accept),
               Quote(n.ContentType));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes in(data, size);

  std::vector<MediaEntry> media(in.Pick(6));
  for (auto& e : media) e = mediaEntry(in);
  // Must run before expectedFormat: it also changes the qualities in media to what the written
  // text means.
  const std::string accept = writeMedia(media, in);
  const promhttp::Negotiated got = promhttp::NegotiateFormat(accept);
  const std::string want = expectedFormat(media);
  FUZZ_CHECK(got.ContentType == want, "Accept {}: Content-Type {}, expected {}", Quote(accept), Quote(got.ContentType),
             Quote(want));

  // "GZIP" checks that names compare without case; "br" and "deflate" are not among the offers and
  // must not influence the choice.
  static constexpr std::string_view kCodings[] = {"gzip", "zstd", "identity", "*", "br", "GZIP", "deflate"};
  std::vector<std::pair<std::string, int>> codings(in.Pick(6));
  std::string acceptEncoding(blank(in));
  for (size_t i = 0; i < codings.size(); ++i) {
    if (i > 0) acceptEncoding += std::string(blank(in)) + "," + std::string(blank(in));
    codings[i].first = kCodings[in.Pick(std::size(kCodings))];
    acceptEncoding += codings[i].first;
    const auto& q = kQualities[in.Pick(std::size(kQualities))];
    codings[i].second = q.second;
    if (!q.first.empty())
      acceptEncoding += std::string(blank(in)) + ";" + std::string(blank(in)) + "q=" + std::string(q.first);
  }
  const promhttp::Compression gotC = promhttp::NegotiateCompression(acceptEncoding);
  const promhttp::Compression wantC = expectedCompression(codings);
  FUZZ_CHECK(gotC == wantC, "Accept-Encoding {}: {}, expected {}", Quote(acceptEncoding),
             promhttp::CompressionName(gotC), promhttp::CompressionName(wantC));

  // Starts where the builders above stopped reading, so the raw headers are empty if those used up
  // the input.
  const auto raw = mailgauge::fuzz::Split<2>(in.Rest(), '\0');
  const promhttp::Negotiated n = promhttp::NegotiateFormat(raw[0]);
  checkWellFormed(n, raw[0]);
  // The added entry sorts behind the others, with the lowest quality and a full wildcard, and
  // names no format, so the answer has to stay the same.
  const promhttp::Negotiated padded = promhttp::NegotiateFormat(std::string(raw[0]) + ",*/*;q=0");
  FUZZ_CHECK(padded.ContentType == n.ContentType, "Accept {}: {}, but with a last */*;q=0: {}", Quote(raw[0]),
             Quote(n.ContentType), Quote(padded.ContentType));
  for (const auto& e : promhttp::detail::ParseAcceptEncoding(raw[1])) {
    // At most 2, not below it: "1." and a long run of nines is nearest to 2 as a double.
    FUZZ_CHECK(!e.Value.empty() && e.Q >= 0 && e.Q <= 2, "Accept-Encoding {}: entry {} q={}", Quote(raw[1]),
               Quote(e.Value), e.Q);
  }
  (void)promhttp::NegotiateCompression(raw[1]);
  return 0;
}
