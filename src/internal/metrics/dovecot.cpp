/*
 * Scrapes Dovecot one exchange at a time and reports for each scope whether that worked, with
 * duration and error count if asked. NewCollectors puts a DovecotCollector over the source chosen
 * by NewSource and adds a ProcessCollector. During a scrape the source sends its series straight
 * to the sink, and the collector's own follow. The error counters outlive a scrape and are indexed
 * by a scope's position across all exchanges. CheckFamilies looks only at the configuration and
 * refuses settings that would export one family twice.
 */
#include "internal/metrics/dovecot.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "internal/metrics/old_stats.hpp"
#include "internal/metrics/process_metrics.hpp"
#include "internal/metrics/stats_reader.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::metrics {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kNamespace = "dovecot";
// The collector's own families.
const std::string kUpName = prom::BuildFQName(kNamespace, "", "up");
const std::string kScrapeDurationName = prom::BuildFQName(kNamespace, "scrape", "duration_seconds");
const std::string kScrapeErrorsName = prom::BuildFQName(kNamespace, "scrape", "errors_total");

// Sizes the error counters: exchanges {user, domain} and {ip} need three.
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

// The counters are sized from source_, not from the parameter, which has been moved from by then;
// source_ must therefore stay declared before scrape_errors_. They start at zero, and the source
// must keep the same exchanges afterwards, since Collect indexes by them.
DovecotCollector::DovecotCollector(std::shared_ptr<const Source> source, DovecotOptions options)
    : source_(std::move(source)),
      log_(options.Log ? std::move(options.Log) : StderrPlainLogger()),
      exporter_metrics_(options.ExporterMetrics),
      scrape_errors_(std::make_unique<std::atomic<uint64_t>[]>(scopeCount(*source_))),
      upDesc_(kUpName, "Whether scraping Dovecot's metrics was successful.", {"scope"}),
      scrape_duration_desc_(kScrapeDurationName, "Duration of the last scrape of metrics from Dovecot.", {"scope"}),
      scrape_errors_desc_(kScrapeErrorsName, "Total number of times an error occurred scraping Dovecot.", {"scope"}) {}

// Names one family only; the two that exporter_metrics switches on are sent by Collect without
// being declared here.
void DovecotCollector::Describe(prom::DescSink& sink) const { sink.Send(upDesc_); }

void DovecotCollector::Collect(prom::MetricSink& sink) const {
  const auto& exchanges = source_->Exchanges();
  size_t scope_index = 0;
  for (size_t i = 0; i < exchanges.size(); ++i) {
    log_->Printf("scope: {}", joined(exchanges[i]));
    const auto start = Clock::now();
    double up = 1;
    // A failure does not end the scrape: the remaining exchanges are still asked. Series sent
    // before the error stay in the sink, as nothing here takes them back.
    if (auto st = source_->Collect(i, sink); !st.ok()) {
      log_->Printf("Failed to scrape socket: {}", st.error().Text());
      up = 0;
      // An exchange fails as a whole, so each of its scopes counts one error. scope_index still
      // points at its first scope: with {user, domain} and {ip}, a failure of the second exchange
      // adds to counter 2 alone.
      for (size_t k = 0; k < exchanges[i].size(); ++k) {
        // Relaxed order is enough, as each counter stands alone and guards no other data; the
        // atomic add keeps concurrent scrapes from losing counts.
        scrape_errors_[scope_index + k].fetch_add(1, std::memory_order_relaxed);
      }
    }
    // Measured once before the loop, so the scopes of one exchange share the same duration,
    // whether it succeeded or failed.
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
        // Read after the increment above, so a failure shows up in the very scrape that met it.
        const auto errors = static_cast<double>(scrape_errors_[scope_index].load(std::memory_order_relaxed));
        if (auto m = prom::NewConstMetric(scrape_errors_desc_, prom::ValueType::kCounter, errors, {&label, 1});
            m.ok()) {
          sink.Send(*m);
        }
      }
      // Advances even if a metric was refused; otherwise later scopes would use the wrong
      // counters.
      ++scope_index;
    }
  }
}

utils::Status CheckFamilies(const config::Config& config) {
  // Any other service passes unchecked.
  if (config.Dovecot.Service != "stats") return utils::Ok();
  // Each family with the setting that brings it, in the order the settings are
  // checked, so that the later of two is the one refused.
  std::vector<std::pair<std::string, std::string>> families{{kUpName, "mailgauge's own dovecot_up"}};
  if (config.ExporterMetrics) {
    families.emplace_back(kScrapeDurationName, "exporter_metrics: true");
    families.emplace_back(kScrapeErrorsName, "exporter_metrics: true");
  }
  const std::vector<StatsMetric> metrics = StatsMetricsFor(config.Dovecot, 100);
  // Relies on StatsMetricsFor putting the configured metrics last. With five metrics of which two
  // are configured, indexes 0 to 2 are blamed on a scope and 3 and 4 on dovecot.metrics.
  const size_t shipped = metrics.size() - config.Dovecot.Metrics.size();
  for (size_t i = 0; i < metrics.size(); ++i) {
    for (size_t k = 0; k < metrics[i].Outputs.size(); ++k) {
      std::string setting;
      if (i < shipped) {
        // The first label names the scope to blame; a metric without labels belongs to global.
        setting = "dovecot.scopes " + utils::Quote(metrics[i].Outputs[k].Desc.VariableLabels().empty()
                                                       ? "global"
                                                       : metrics[i].Outputs[k].Desc.VariableLabels().front());
      } else if (k < 2) {  // the events and their duration
        setting = "dovecot.metrics.name " + utils::Quote(metrics[i].Name);
      } else {
        setting = fmt::format("dovecot.metrics.fields {} of {}", utils::Quote(metrics[i].Outputs[k].Field),
                              utils::Quote(metrics[i].Name));
      }
      families.emplace_back(metrics[i].Outputs[k].Desc.FqName(), std::move(setting));
    }
  }
  // Each family is compared with those before it, so the error blames the later setting and names
  // the earlier as the owner. A configured metric that yields dovecot_up clashes with entry 0 and
  // is refused.
  for (size_t i = 0; i < families.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (families[j].first == families[i].first) {
        return utils::Error(fmt::format("invalid {}: it would export {}, which {} exports already", families[i].second,
                                        families[i].first, families[j].second));
      }
    }
  }
  return utils::Ok();
}

std::shared_ptr<const Source> NewSource(const config::DovecotConfig& config,
                                        std::shared_ptr<const utils::StopToken> stop) {
  // The same test as in CheckFamilies; the two must agree on which service has its families
  // checked.
  if (config.Service == "stats") return std::make_shared<StatsSource>(config, 0, std::move(stop));
  return std::make_shared<OldStatsSource>(config, std::move(stop));
}

std::vector<std::shared_ptr<exporter::Metric>> NewCollectors(const config::Config& config, const std::string& proc_root,
                                                             std::shared_ptr<PlainLogger> log,
                                                             std::shared_ptr<const utils::StopToken> stop) {
  // List order is scrape order in Registry, so Dovecot is asked before the process metrics are
  // read.
  return {std::make_shared<DovecotCollector>(
              NewSource(config.Dovecot, std::move(stop)),
              DovecotOptions{.Log = std::move(log), .ExporterMetrics = config.ExporterMetrics}),
          std::make_shared<ProcessCollector>(proc_root)};
}

}  // namespace mailgauge::metrics
