#pragma once
// Picking the exposition format from Accept and the compression from Accept-Encoding.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prom/format_writer.hpp"

namespace mailgauge::promhttp {

struct Negotiated {
  std::string ContentType;                             // with the "; escaping=..." suffix
  const prom::detail::FormatWriter* Writer = nullptr;  // the format's writer; never null once negotiated
};

// The first Accept entry, by falling quality and specific before wildcard, that
// names a format we write; the text format when none does. Never fails.
Negotiated NegotiateFormat(std::string_view accept);

enum class Compression : uint8_t { kIdentity, kGzip, kZstd };

// Offers identity, gzip and zstd in that order; the best quality wins, the earlier
// offer at equal quality. A best quality of exactly 0 (nothing acceptable) and a
// missing or malformed header give identity. Codings match whatever their case,
// as content codings are case-insensitive. Never fails.
Compression NegotiateCompression(std::string_view accept_encoding);

// "identity", "gzip" or "zstd".
std::string_view CompressionName(Compression c);

namespace detail {
// One Accept-Encoding entry as read by the quality rule.
struct EncodingEntry {
  std::string_view Value;
  double Q;
};
// Entries in header order; a malformed entry ends the list.
std::vector<EncodingEntry> ParseAcceptEncoding(std::string_view header);
}  // namespace detail

}  // namespace mailgauge::promhttp
