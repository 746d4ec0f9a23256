#pragma once
// Dovecot's statistics service, read over its stats-reader socket (what `doveadm
// stats dump` speaks, the same on 2.3 and 2.4): the request, the reply's rows, and
// the turning of rows into series by known metric names and group_by depth.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "internal/metrics/line_reader.hpp"
#include "internal/metrics/series.hpp"
#include "internal/metrics/source.hpp"
#include "platform/prom/metric.hpp"
#include "pkg/utils/error.hpp"
#include "pkg/utils/stop.hpp"

namespace mailgauge::metrics {

// The handshake and one DUMP of the two values read: every field's count and sum.
// Never a reset (DUMP-RESET would zero what Prometheus scrapes) and nothing that
// changes Dovecot's metrics.
inline constexpr std::string_view kStatsReaderRequest = "VERSION\tstats-reader-client\t2\t0\nDUMP\tcount\tsum\n";

// What a row's value becomes.
enum class StatsValue {
  kCount,            // the number of events
  kDurationSeconds,  // their summed duration: integer microseconds in, seconds out
  kFieldSum,         // the sum of one field, times a scale
};

struct StatsOutput {
  StatsValue Value;
  std::string Field;   // kFieldSum: the event field
  double Divisor = 1;  // the sum is divided by this (clock ticks per second for CPU)
  prom::Desc Desc;
  prom::ValueType Type;
  bool EmptyAsEmptyUser = false;  // an empty label value reads "empty_user", as old stats name it
};

// One Dovecot metric as mailgauge reads it: its name, its group_by depth, and the
// series of its deepest rows (none: its rows are known but not exported).
struct StatsMetric {
  std::string Name;
  size_t Depth = 0;
  std::vector<StatsOutput> Outputs;
};

// Every metric mailgauge knows for a configuration: the shipped configuration
// file's (exported for the scopes of dovecot.scopes, their columns filtered by
// dovecot.columns), then dovecot.metrics. ticks_per_second converts CPU times.
std::vector<StatsMetric> StatsMetricsFor(const config::DovecotConfig& config, long ticks_per_second);

namespace detail {

// One row of a DUMP of count and sum: the name, the events' count and duration
// sum, then each field's name and sum (a field's count is not read). Views into
// the line.
struct DumpRow {
  std::string_view Name;
  uint64_t Count = 0;
  uint64_t Sum = 0;
  std::vector<std::pair<std::string_view, uint64_t>> Fields;
};

// Reads any row; one that does not parse gets an error that says what is wrong.
utils::Status ParseDumpRow(std::string_view line, DumpRow& row);

// Reads a row laid out as Dovecot writes it (every value read a decimal of 1 to
// 19 digits) in one tight pass; false for any other row, left to ParseDumpRow.
// A row it reads, ParseDumpRow reads alike. asciiName: no byte of the name has
// its high bit set.
bool ParseDumpRowFast(std::string_view line, DumpRow& row, bool& ascii_name);

}  // namespace detail

// The statistics-service source: one exchange per scrape that answers for every
// configured scope. Immutable after construction; thread-safe.
class StatsSource : public Source {
 public:
  // ticksPerSecond 0: the system's; stop (when given) also ends every wait.
  explicit StatsSource(config::DovecotConfig config, long ticks_per_second = 0,
                       std::shared_ptr<const utils::StopToken> stop = nullptr);

  const std::vector<std::vector<std::string>>& Exchanges() const override { return exchanges_; }
  utils::Status Collect(size_t exchange, prom::MetricSink& sink) const override;

  // Parses a reply: the server's VERSION line, rows until the empty line. Pure
  // apart from the sink; fed from memory in tests.
  utils::Status collectFromReader(ByteSource& reader, prom::MetricSink& sink) const;

 private:
  config::DovecotConfig config_;
  std::vector<StatsMetric> metrics_;
  std::vector<std::vector<std::string>> exchanges_;
  std::shared_ptr<const utils::StopToken> stop_;
};

}  // namespace mailgauge::metrics
