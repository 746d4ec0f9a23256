#pragma once
// Dovecot's old statistics ("EXPORT\t<scope>\n"): the request, the reply's two
// layouts, and the source that asks one scope per exchange.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "internal/metrics/line_reader.hpp"
#include "internal/metrics/series.hpp"
#include "internal/metrics/source.hpp"
#include "platform/prom/metric.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::metrics {

// The request for scope: "EXPORT\t<scope>", the filters TAB-separated for a detail
// scope (Dovecot ignores them for "global" but closes on a malformed one), LF.
std::string OldStatsRequest(std::string_view scope, const std::vector<std::string>& filter);

// The old-stats source, configured by the dovecot: block. Immutable after
// construction; thread-safe.
class OldStatsSource : public Source {
 public:
  explicit OldStatsSource(config::DovecotConfig config);

  const std::vector<std::vector<std::string>>& Exchanges() const override { return exchanges_; }
  utils::Status Collect(size_t exchange, prom::MetricSink& sink) const override;

  // The whole exchange for one scope on the configured socket.
  utils::Status collectFromSocket(std::string_view scope, prom::MetricSink& sink) const;
  // Parses a reply: the global layout for the scope "global", the detail one
  // otherwise. Pure apart from the sink; fed from memory in tests.
  utils::Status collectFromReader(ByteSource& reader, std::string_view scope, prom::MetricSink& sink) const;
  // Line 1 column names, line 2 values, both separated by white space; no labels.
  utils::Status collectGlobalMetrics(LineReader& reader, std::string_view scope, SeriesWriter& out) const;
  // A TAB-separated header (label name, columns) and rows until an empty line.
  utils::Status collectDetailMetrics(LineReader& reader, SeriesWriter& out) const;

 private:
  // Whether the reply's column becomes metrics.
  bool wanted(std::string_view column) const;

  config::DovecotConfig config_;  // Columns sorted
  std::vector<std::vector<std::string>> exchanges_;
};

}  // namespace mailgauge::metrics
