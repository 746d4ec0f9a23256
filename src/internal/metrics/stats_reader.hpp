#pragma once
// Dovecot's statistics service, read over its stats-reader socket (what `doveadm
// stats dump` speaks, the same on 2.3 and 2.4): the request, the greeting, and
// the reply's rows handed to the row tree (dump_tree) under the catalogue of
// known metrics (stats_catalogue).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "internal/metrics/line_reader.hpp"
#include "internal/metrics/source.hpp"
#include "internal/metrics/stats_catalogue.hpp"
#include "platform/prom/metric.hpp"
#include "pkg/utils/error.hpp"
#include "pkg/utils/stop.hpp"

namespace mailgauge::metrics {

// The handshake and one DUMP of the two values read: every field's count and sum.
// Never a reset (DUMP-RESET would zero what Prometheus scrapes) and nothing that
// changes Dovecot's metrics.
inline constexpr std::string_view kStatsReaderRequest = "VERSION\tstats-reader-client\t2\t0\nDUMP\tcount\tsum\n";

// The statistics-service source: one exchange per scrape that answers for every
// configured scope. Immutable after construction; thread-safe.
class StatsSource : public Source {
 public:
  // ticks_per_second 0: the system's; stop (when given) also ends every wait.
  explicit StatsSource(config::DovecotConfig config, long ticks_per_second = 0,
                       std::shared_ptr<const utils::StopToken> stop = nullptr);

  const std::vector<std::vector<std::string>>& Exchanges() const override { return exchanges_; }
  utils::Status Collect(size_t exchange, prom::MetricSink& sink) const override;

  // Parses a reply: the server's VERSION line, rows until the empty line. Pure
  // apart from the sink; fed from memory in tests.
  utils::Status collectFromReader(ByteSource& reader, prom::MetricSink& sink) const;

 private:
  config::DovecotConfig config_;
  StatsCatalogue catalogue_;
  std::vector<std::vector<std::string>> exchanges_;
  std::shared_ptr<const utils::StopToken> stop_;
};

}  // namespace mailgauge::metrics
