#pragma once
// The Dovecot collector: one exchange with the statistics socket per scope on every
// scrape, dovecot_up per scope, then six metrics about this process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/exporter/registry.hpp"
#include "internal/metrics/line_reader.hpp"
#include "internal/metrics/plain_logger.hpp"
#include "platform/prom/metric.hpp"
#include "pkg/utils/duration.hpp"
#include "pkg/utils/error.hpp"
#include "pkg/utils/stop.hpp"

namespace mailgauge::metrics {

// A Dovecot that accepts a connection and never finishes its reply must not hold a
// scrape forever: connect, write and read of one exchange share this deadline.
inline constexpr utils::Duration kExchangeTimeout = std::chrono::seconds(5);

// Far above any real host (50,000 users x 29 columns is 1.45 million), yet it keeps
// a peer that never ends its reply from filling memory until the deadline.
inline constexpr int64_t kMaxSeries = 10'000'000;

// Help text of every statistics metric; Dovecot does not describe its columns.
inline constexpr std::string_view kStatsHelp = "Help text not provided by this exporter.";

struct DovecotOptions {
  std::string procRoot = "/proc";                      // where the process files are read
  utils::Duration exchangeTimeout = kExchangeTimeout;  // bound of one whole exchange
  std::shared_ptr<PlainLogger> log;                    // per-scrape lines; null: standard error
  std::vector<std::string> filter;                     // EXPORT filters for the detail scopes
  std::vector<std::string> columns;                    // columns that become metrics; empty: all
  int64_t maxSeries = kMaxSeries;                      // series one exchange may produce
  bool exporterMetrics = false;                        // per-scope duration and error count
};

// Immutable after set-up (construction, then Configure before serving); Collect may
// run on several threads at once, each pass keeping its connection and parse state
// to itself. The one thing passes share is the error count per scope, an atomic.
// Nothing fails out of Collect: a failed exchange becomes a plain log line and
// dovecot_up 0.
class DovecotCollector : public exporter::Metric {
 public:
  DovecotCollector(std::string socketPath, std::vector<std::string> scopes, std::string procRoot = "/proc");
  DovecotCollector(std::string socketPath, std::vector<std::string> scopes, DovecotOptions options);

  // Sends the seven fixed descriptors in field order.
  void Describe(prom::DescSink& sink) const;
  // One scrape pass: every scope, its dovecot_up, then the process metrics.
  void Collect(prom::MetricSink& sink) const override;
  // Takes socket, scopes, filter, columns, timeout and series bound from the
  // dovecot: block, and whether to report on its own exchanges. Set-up only.
  void Configure(const exporter::Config& config) override;
  // Every wait of an exchange also ends when stop is stopped, with an error of code
  // kCanceled. Set-up only; the collector shares ownership.
  void SetStop(std::shared_ptr<const utils::StopToken> stop) { stop_ = std::move(stop); }

  // The steps of a pass, usable on their own. Each sends metrics as it parses them
  // and returns the error that stopped it; what was sent before stays sent.

  // The whole exchange for one scope: connect (3 attempts, 100 ms after each failure),
  // send "EXPORT\t<scope>\n" (the filters TAB-separated before the LF, for a detail
  // scope), parse the reply. The connection is always closed. The deadline is the
  // exchange timeout, or the sink's deadline when that comes first.
  utils::Status collectFromSocket(std::string_view scope, prom::MetricSink& sink) const;
  // Parses a reply: the global layout for the scope "global", the detail one otherwise.
  utils::Status collectFromReader(ByteSource& reader, std::string_view scope, prom::MetricSink& sink) const;
  // Line 1 column names, line 2 values, both separated by white space; no labels.
  utils::Status collectGlobalMetrics(LineReader& reader, std::string_view scope, prom::MetricSink& sink) const;
  // A TAB-separated header (label name, columns) and rows until an empty line.
  utils::Status collectDetailMetrics(LineReader& reader, prom::MetricSink& sink) const;
  // CPU time, resident memory and open descriptors, each only where its source reads.
  void collectProcessMetrics(prom::MetricSink& sink) const;

 private:
  void applyOptions(DovecotOptions options);
  // Whether the reply's column becomes metrics.
  bool wanted(std::string_view column) const;
  utils::Error tooManySeries() const;

  std::string socketPath_;
  std::vector<std::string> scopes_;
  std::string procRoot_;
  utils::Duration exchangeTimeout_;
  std::shared_ptr<PlainLogger> log_;
  std::vector<std::string> filter_;
  std::vector<std::string> columns_;  // sorted
  uint64_t maxSeries_ = kMaxSeries;
  bool exporterMetrics_ = false;
  // Failed exchanges per scope, in scope order, since start.
  std::unique_ptr<std::atomic<uint64_t>[]> scrapeErrors_;
  std::shared_ptr<const utils::StopToken> stop_;  // null: only deadlines end waits

  prom::Desc upDesc_;
  prom::Desc processCPUDesc_;
  prom::Desc processMemoryDesc_;
  prom::Desc processFDDesc_;
  prom::Desc maxFDs_;
  prom::Desc virtualMemory_;
  prom::Desc startTime_;
  prom::Desc scrapeDurationDesc_;
  prom::Desc scrapeErrorsDesc_;
};

std::shared_ptr<DovecotCollector> NewDovecotCollector(std::string socketPath, std::vector<std::string> scopes);

}  // namespace mailgauge::metrics
