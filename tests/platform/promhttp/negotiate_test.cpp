#include "platform/promhttp/negotiate.hpp"

#include <gtest/gtest.h>

namespace mailgauge::promhttp {
namespace {

constexpr const char* kText = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
constexpr const char* kDelim =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
    "escaping=underscores";
#define PROTO "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily"

TEST(NegotiateFormat, Table) {
  struct Case {
    const char* name;
    const char* accept;
    Format format;
    std::string contentType;
  };
  const Case cases[] = {
      {"absent", "", Format::kText, kText},
      {"text_without_version", "text/plain", Format::kText, kText},
      {"text_004", "text/plain;version=0.0.4", Format::kText, kText},
      {"text_other_version_falls_back", "text/plain;version=1.0.0", Format::kText, kText},
      {"delimited", PROTO ";encoding=delimited", Format::kProtoDelimited, kDelim},
      {"proto_text", PROTO ";encoding=text", Format::kProtoText,
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text; "
       "escaping=underscores"},
      {"compact_text", PROTO ";encoding=compact-text", Format::kProtoCompact,
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text; "
       "escaping=underscores"},
      {"proto_without_protocol", "application/vnd.google.protobuf;encoding=delimited", Format::kText, kText},
      {"proto_unknown_encoding", PROTO ";encoding=json", Format::kText, kText},
      {"spaces_around_parts",
       " application/vnd.google.protobuf ; proto=io.prometheus.client.MetricFamily ; "
       "encoding=delimited ",
       Format::kProtoDelimited, kDelim},
      {"prometheus_default",
       "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
       "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kText, kText},
      {"prometheus_native_histograms",
       PROTO ";encoding=delimited,application/openmetrics-text;version=1.0.0;q=0.8,"
             "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kProtoDelimited, kDelim},
      {"higher_quality_wins", "text/plain;q=0.5," PROTO ";encoding=delimited;q=0.6", Format::kProtoDelimited, kDelim},
      {"header_order_at_equal_quality", "text/plain;q=0.5," PROTO ";encoding=delimited;q=0.5", Format::kText, kText},
      {"specific_before_wildcard", "*/*," PROTO ";encoding=delimited", Format::kProtoDelimited, kDelim},
      {"unreadable_quality_counts_as_zero", "text/plain;q=abc," PROTO ";encoding=delimited;q=0.1",
       Format::kProtoDelimited, kDelim},
      {"escaping_of_winner", "text/plain;escaping=dots", Format::kText,
       "text/plain; version=0.0.4; charset=utf-8; escaping=dots"},
      {"unknown_escaping_ignored", "text/plain;escaping=bogus", Format::kText, kText},
      {"escaping_of_earlier_entry", "application/json;escaping=allow-utf-8,text/plain;q=0.9", Format::kText,
       "text/plain; version=0.0.4; charset=utf-8; escaping=allow-utf-8"},
      {"last_escaping_up_to_winner", "a/b;escaping=values,c/d;escaping=dots;q=0.9,text/plain;q=0.8", Format::kText,
       "text/plain; version=0.0.4; charset=utf-8; escaping=dots"},
      {"escaping_after_winner_ignored", "text/plain," PROTO ";encoding=delimited;escaping=values;q=0.5", Format::kText,
       kText},
      {"escaping_when_none_wins", "application/json;escaping=values", Format::kText,
       "text/plain; version=0.0.4; charset=utf-8; escaping=values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Negotiated n = NegotiateFormat(c.accept);
    EXPECT_EQ(n.Format, c.format);
    EXPECT_EQ(n.ContentType, c.contentType);
  }
}

TEST(NegotiateCompression, Table) {
  struct Case {
    const char* name;
    const char* header;
    Compression want;
  };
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
    EXPECT_EQ(CompressionName(NegotiateCompression(c.header)), CompressionName(c.want));
  }
}

}  // namespace
}  // namespace mailgauge::prom
