/*
 * Feeds Accept and Accept-Encoding values to the two negotiation functions and compares their
 * choice with tables of expected results. NegotiateFormat yields a writer together with the
 * Content-Type to send, and NegotiateCompression yields a coding. Neither has an error result in
 * these tables: when nothing acceptable or readable is offered, the answer is plain text or no
 * compression.
 */
#include "platform/promhttp/negotiate.hpp"

#include <gtest/gtest.h>

#include "platform/prom/delimited_writer.hpp"
#include "platform/prom/proto_text_writer.hpp"
#include "platform/prom/text_writer.hpp"

namespace mailgauge::promhttp {
namespace {

constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
constexpr const char* kDelim =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
    "escaping=underscores";
// A macro, not a constant, because the cases join it to neighbouring string literals, which works
// only with literals.
#define PROTO "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily"

TEST(NegotiateFormat, Table) {
  struct Case {
    const char* name;
    const char* accept;
    const prom::detail::FormatWriter* writer;
    std::string contentType;
  };
  // The writers are compared by address, which relies on each accessor returning the same object
  // on every call.
  const auto* text = &prom::detail::TextWriter();
  const auto* delimited = &prom::detail::DelimitedWriter();
  // Entries are ranked by quality, then a specific type goes before a wildcard, then header order
  // decides. Going down that ranking, the last known escaping seen up to the winner is used, even
  // from an entry that cannot be served: in last_escaping_up_to_winner, a/b sets values at quality
  // 1, c/d sets dots at 0.9, and text wins at 0.8 with dots. An escaping ranked below the winner
  // has no effect.
  const Case cases[] = {
      {"absent", "", text, kText},
      {"text_without_version", "text/plain", text, kText},
      {"text_004", "text/plain;version=0.0.4", text, kText},
      {"text_other_version_falls_back", "text/plain;version=1.0.0", text, kText},
      {"delimited", PROTO ";encoding=delimited", delimited, kDelim},
      {"proto_text", PROTO ";encoding=text", &prom::detail::ProtoTextWriter(),
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; "
       "escaping=underscores"},
      {"compact_text", PROTO ";encoding=compact-text", &prom::detail::CompactTextWriter(),
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text; "
       "escaping=underscores"},
      {"proto_without_protocol", "application/vnd.google.protobuf;encoding=delimited", text, kText},
      {"proto_unknown_encoding", PROTO ";encoding=json", text, kText},
      {"spaces_around_parts",
       " application/vnd.google.protobuf ; proto=io.prometheus.client.MetricFamily ; "
       "encoding=delimited ",
       delimited, kDelim},
      {"prometheus_default",
       "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       text, kText},
      {"prometheus_native_histograms",
       PROTO ";encoding=delimited,application/openmetrics-text;version=1.0.0;q=0.8,"
             "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       delimited, kDelim},
      {"higher_quality_wins", "text/plain;q=0.5," PROTO ";encoding=delimited;q=0.6", delimited, kDelim},
      {"header_order_at_equal_quality", "text/plain;q=0.5," PROTO ";encoding=delimited;q=0.5", text, kText},
      {"specific_before_wildcard", "*/*," PROTO ";encoding=delimited", delimited, kDelim},
      {"unreadable_quality_counts_as_zero", "text/plain;q=abc," PROTO ";encoding=delimited;q=0.1", delimited, kDelim},
      {"escaping_of_winner", "text/plain;escaping=dots", text,
       "text/plain; version=0.0.4; charset=utf-8; escaping=dots"},
      {"unknown_escaping_ignored", "text/plain;escaping=bogus", text, kText},
      {"escaping_of_earlier_entry", "application/json;escaping=allow-utf-8,text/plain;q=0.9", text,
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      {"last_escaping_up_to_winner", "a/b;escaping=values,c/d;escaping=dots;q=0.9,text/plain;q=0.8", text,
       "text/plain; version=0.0.4; charset=utf-8; escaping=dots"},
      {"escaping_after_winner_ignored", "text/plain," PROTO ";encoding=delimited;escaping=values;q=0.5", text, kText},
      {"escaping_when_none_wins", "application/json;escaping=values", text,
       "text/plain; version=0.0.4; charset=utf-8; escaping=values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Negotiated n = NegotiateFormat(c.accept);
    EXPECT_EQ(n.Writer, c.writer);
    // Checked apart from the writer, because the same writer can go with different escaping values
    // in the header.
    EXPECT_EQ(n.ContentType, c.contentType);
  }
}

TEST(NegotiateCompression, Table) {
  struct Case {
    const char* name;
    const char* header;
    Compression want;
  };
  // On a tie identity beats gzip and gzip beats zstd, whatever the header order. An entry that
  // cannot be read ends the parsing but keeps what came before: "gzip;q=0.8, zstd;q=x" still gives
  // gzip, while "gzip;level=1, zstd" has nothing before the break and gives identity. A quality of
  // 2 also ends the header, yet 1.5 is read and outranks gzip at 1. In "0.9x" the number counts
  // and the rest is dropped, so zstd beats 0.8.
  const Case cases[] = {
      {"absent", "", Compression::kIdentity},
      {"gzip", "gzip", Compression::kGzip},
      {"zstd_preferred", "zstd;q=0.9, gzip;q=0.5", Compression::kZstd},
      {"gzip_and_identity_equal", "gzip, identity", Compression::kIdentity},
      {"identity_refused_alone", "identity;q=0", Compression::kIdentity},
      {"everything_refused", "gzip;q=0", Compression::kIdentity},
      {"star_alone", "*", Compression::kIdentity},
      {"star_below_zstd", "*;q=0.5, zstd", Compression::kZstd},
      {"earlier_offer_at_equal_quality", "zstd;q=0.5, gzip;q=0.50", Compression::kGzip},
      {"coding_case_ignored", "GZIP", Compression::kGzip},
      {"coding_case_ignored_in_ranking", "Zstd;q=0.9, gZip;q=0.5", Compression::kZstd},
      {"unknown_coding_skipped", "br, gzip", Compression::kGzip},
      {"other_parameter_ends_header", "gzip;level=1, zstd", Compression::kIdentity},
      {"malformed_entry_keeps_earlier", "gzip;q=0.8, zstd;q=x", Compression::kGzip},
      {"quality_above_one_digit_refused", "zstd;q=2, gzip", Compression::kIdentity},
      {"quality_one_point_five", "gzip, zstd;q=1.5", Compression::kZstd},
      {"trailing_garbage_after_quality", "gzip;q=0.8, zstd;q=0.9x", Compression::kZstd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the names so that a failure shows the codings in words rather than as enum numbers.
    EXPECT_EQ(CompressionName(NegotiateCompression(c.header)), CompressionName(c.want));
  }
}

}  // namespace
}  // namespace mailgauge::promhttp
