#pragma once
// What mailgauge knows of the statistics service's metrics for a configuration:
// the shipped configuration file's, under the old-stats names they stand for,
// then the operator's of dovecot.metrics, each with its group_by depth and the
// series its rows become.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "platform/prom/metric.hpp"

namespace mailgauge::metrics {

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

// The metrics of one configuration, their names indexed once. Immutable after
// construction; thread-safe. Not copyable: the index views the metrics' names.
class StatsCatalogue {
 public:
  StatsCatalogue(const config::DovecotConfig& config, long ticks_per_second);
  StatsCatalogue(const StatsCatalogue&) = delete;
  StatsCatalogue& operator=(const StatsCatalogue&) = delete;

  const std::vector<StatsMetric>& Metrics() const { return metrics_; }
  // The metric of exactly this name, or null.
  const StatsMetric* Find(std::string_view name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &metrics_[it->second];
  }

 private:
  std::vector<StatsMetric> metrics_;
  std::unordered_map<std::string_view, size_t> index_;
};

}  // namespace mailgauge::metrics
