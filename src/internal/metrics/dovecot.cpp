#include "internal/metrics/dovecot.hpp"

#include <chrono>
#include <utility>

#include "internal/metrics/old_stats.hpp"
#include "internal/metrics/process_metrics.hpp"
#include "internal/metrics/stats_reader.hpp"

namespace mailgauge::metrics {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kNamespace = "dovecot";

size_t scopeCount(const Source& source) {
  size_t n = 0;
  for (const auto& e : source.Exchanges()) n += e.size();
  return n;
}

// "user", or "user,domain,global" for an exchange that answers several scopes.
std::string joined(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

DovecotCollector::DovecotCollector(std::shared_ptr<const Source> source, DovecotOptions options)
    : source_(std::move(source)),
      log_(options.Log ? std::move(options.Log) : StderrPlainLogger()),
      exporter_metrics_(options.ExporterMetrics),
      hints_(std::move(options.Hints)),
      scrape_errors_(std::make_unique<std::atomic<uint64_t>[]>(scopeCount(*source_))),
      upDesc_(prom::BuildFQName(kNamespace, "", "up"), "Whether scraping Dovecot's metrics was successful.", {"scope"}),
      scrape_duration_desc_(prom::BuildFQName(kNamespace, "scrape", "duration_seconds"),
                            "Duration of the last scrape of metrics from Dovecot.", {"scope"}),
      scrape_errors_desc_(prom::BuildFQName(kNamespace, "scrape", "errors_total"),
                          "Total number of times an error occurred scraping Dovecot.", {"scope"}) {}

void DovecotCollector::Describe(prom::DescSink& sink) const { sink.Send(upDesc_); }

void DovecotCollector::Collect(prom::MetricSink& sink) const {
  const auto& exchanges = source_->Exchanges();
  size_t scope_index = 0;
  for (size_t i = 0; i < exchanges.size(); ++i) {
    log_->Printf("scope: {}", joined(exchanges[i]));
    const auto start = Clock::now();
    double up = 1;
    const auto st = source_->Collect(i, sink);
    if (!st.ok()) {
      log_->Printf("Failed to scrape socket: {}", st.error().Text());
      up = 0;
      for (size_t k = 0; k < exchanges[i].size(); ++k) {
        scrape_errors_[scope_index + k].fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (hints_) hints_->Observe(st);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (const std::string& scope : exchanges[i]) {
      const std::string_view label = scope;
      // Only a scope that is not valid UTF-8 could be refused; it then goes unreported.
      if (auto m = prom::NewConstMetric(upDesc_, prom::ValueType::kGauge, up, {&label, 1}); m.ok()) sink.Send(*m);
      if (exporter_metrics_) {
        if (auto m = prom::NewConstMetric(scrape_duration_desc_, prom::ValueType::kGauge, seconds, {&label, 1});
            m.ok()) {
          sink.Send(*m);
        }
        const auto errors = static_cast<double>(scrape_errors_[scope_index].load(std::memory_order_relaxed));
        if (auto m = prom::NewConstMetric(scrape_errors_desc_, prom::ValueType::kCounter, errors, {&label, 1});
            m.ok()) {
          sink.Send(*m);
        }
      }
      ++scope_index;
    }
  }
}

std::shared_ptr<const Source> NewSource(const config::DovecotConfig& config,
                                        std::shared_ptr<const utils::StopToken> stop) {
  if (config.Service == "stats") return std::make_shared<StatsSource>(config, 0, std::move(stop));
  return std::make_shared<OldStatsSource>(config, std::move(stop));
}

std::vector<std::shared_ptr<exporter::Metric>> NewCollectors(const config::Config& config, const std::string& proc_root,
                                                             std::shared_ptr<PlainLogger> log,
                                                             std::shared_ptr<const utils::StopToken> stop) {
  return {std::make_shared<DovecotCollector>(
              NewSource(config.Dovecot, std::move(stop)),
              DovecotOptions{.Log = std::move(log),
                             .ExporterMetrics = config.ExporterMetrics,
                             .Hints = std::make_shared<SocketHints>(config.Dovecot.Service, config.Dovecot.Socket)}),
          std::make_shared<ProcessCollector>(proc_root)};
}

}  // namespace mailgauge::metrics
