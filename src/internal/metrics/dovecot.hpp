#pragma once
// The Dovecot collector: runs a statistics source's exchanges on every scrape and
// reports on each scope (dovecot_up, and with exporter_metrics the duration and
// error count of its exchange), whatever the source.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "internal/exporter/registry.hpp"
#include "internal/metrics/plain_logger.hpp"
#include "internal/metrics/socket_hints.hpp"
#include "internal/metrics/source.hpp"
#include "platform/prom/metric.hpp"
#include "pkg/utils/stop.hpp"

namespace mailgauge::metrics {

struct DovecotOptions {
  std::shared_ptr<PlainLogger> Log;    // per-scrape lines; null: standard error
  bool ExporterMetrics = false;        // per-scope duration and error count
  std::shared_ptr<SocketHints> Hints;  // told every exchange's outcome; null: no hints
};

// Immutable after construction; Collect may run on several threads at once. The
// things passes share are the error count per scope, an atomic, and the socket
// hints, under their own lock. Nothing fails out of Collect: a failed exchange
// becomes a plain log line and dovecot_up 0 (and, where the host shows what to
// do, one warn line per change of advice).
class DovecotCollector : public exporter::Metric {
 public:
  DovecotCollector(std::shared_ptr<const Source> source, DovecotOptions options = {});

  // Sends dovecot_up's descriptor.
  void Describe(prom::DescSink& sink) const;
  // One scrape pass: every exchange of the source, then each of its scopes' reports.
  void Collect(prom::MetricSink& sink) const override;

 private:
  std::shared_ptr<const Source> source_;
  std::shared_ptr<PlainLogger> log_;
  bool exporter_metrics_;
  std::shared_ptr<SocketHints> hints_;  // thread-safe itself
  // Failed exchanges per scope, in the order of the source's exchanges, since start.
  std::unique_ptr<std::atomic<uint64_t>[]> scrape_errors_;

  prom::Desc upDesc_;
  prom::Desc scrape_duration_desc_;
  prom::Desc scrape_errors_desc_;
};

// Refuses a configuration under which two settings would export one family (an
// operator metric named like one of the collector's own, a field named like the
// duration): one line naming both settings.
utils::Status CheckFamilies(const config::Config& config);

// The statistics source the dovecot: block names; stop (when given) also ends
// every wait of its exchanges.
std::shared_ptr<const Source> NewSource(const config::DovecotConfig& config,
                                        std::shared_ptr<const utils::StopToken> stop = nullptr);

// The program's collectors for a configuration: Dovecot's, then this process's
// (its files read under proc_root). Built once by the set-up, which owns them.
std::vector<std::shared_ptr<exporter::Metric>> NewCollectors(const config::Config& config,
                                                             const std::string& proc_root = "/proc",
                                                             std::shared_ptr<PlainLogger> log = nullptr,
                                                             std::shared_ptr<const utils::StopToken> stop = nullptr);

}  // namespace mailgauge::metrics
