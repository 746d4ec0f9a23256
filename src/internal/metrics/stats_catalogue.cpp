/*
 * Builds the list of statistics metrics a configuration makes known, each with the series its rows
 * turn into. The two constant tables are crossed, scope by scope, to give the shipped metrics, and
 * the configured ones are appended after them. The catalogue's constructor runs this once and then
 * indexes the finished list by name, so later lookups neither rebuild nor scan it.
 */
#include "internal/metrics/stats_catalogue.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "internal/metrics/series.hpp"

namespace mailgauge::metrics {
namespace {

// The shipped configuration files' metrics (examples/dovecot/), by name without
// the scope's prefix, and the old-stats columns their values equal.
struct Shipped {
  std::string_view Metric;
  StatsValue Value;
  std::string_view Field;  // kFieldSum
  std::string_view Column;
  bool Ticks = false;  // a CPU time in clock ticks
};

// Rows with the same Metric must stay adjacent, because StatsMetricsFor merges a row only into the
// entry it added last. The two "logins" rows thus become one metric with two outputs.
constexpr Shipped kShipped[] = {
    {"logins", StatsValue::kCount, "", "num_logins"},
    {"logins", StatsValue::kCount, "", "auth_successes"},
    {"master_logins", StatsValue::kCount, "", "auth_master_successes"},
    {"auth_failures", StatsValue::kCount, "", "auth_failures"},
    {"auth_tempfails", StatsValue::kCount, "", "auth_db_tempfails"},
    {"auth_cache_hits", StatsValue::kCount, "", "auth_cache_hits"},
    {"auth_cache_misses", StatsValue::kCount, "", "auth_cache_misses"},
    {"commands", StatsValue::kCount, "", "num_cmds"},
    {"sessions", StatsValue::kFieldSum, "utime", "user_cpu", true},
    {"sessions", StatsValue::kFieldSum, "stime", "sys_cpu", true},
    {"sessions", StatsValue::kFieldSum, "minor_faults", "min_faults"},
    {"sessions", StatsValue::kFieldSum, "major_faults", "maj_faults"},
};

// Each scope's metric names: its prefix, and its group_by depth (user and domain
// group by user, the domain through Dovecot 2.4's discrete modifier).
struct ShippedScope {
  std::string_view Scope;
  std::string_view Prefix;
  size_t Depth;
};
constexpr ShippedScope kShippedScopes[] = {
    {"user", "mailgauge_", 1},
    {"domain", "mailgauge_domain_", 1},
    {"global", "mailgauge_global_", 0},
};

}  // namespace

std::vector<StatsMetric> StatsMetricsFor(const config::DovecotConfig& config, long ticks_per_second) {
  std::vector<StatsMetric> out;
  // An empty Columns list selects every column.
  auto wanted = [&](std::string_view column) {
    return config.Columns.empty() ||
           std::find(config.Columns.begin(), config.Columns.end(), column) != config.Columns.end();
  };
  for (const auto& scope : kShippedScopes) {
    const bool exported = std::find(config.Scopes.begin(), config.Scopes.end(), scope.Scope) != config.Scopes.end();
    for (const Shipped& s : kShipped) {
      const std::string name = std::string(scope.Prefix) + std::string(s.Metric);
      // Added before the export test below, so a scope or column left out still yields a named
      // metric, just without outputs for it.
      if (out.empty() || out.back().Name != name) out.push_back({name, scope.Depth, {}});
      if (!exported || !wanted(s.Column)) continue;
      std::vector<std::string> labels;
      if (scope.Depth > 0) labels.emplace_back(scope.Scope);
      // CPU sums are divided by ticks_per_second, which is used unchecked and so must be positive:
      // at 100 ticks per second a utime sum of 250 reads 2.5.
      out.back().Outputs.push_back({s.Value, std::string(s.Field),
                                    s.Ticks ? static_cast<double>(ticks_per_second) : 1.0,
                                    prom::Desc(prom::BuildFQName("dovecot", scope.Scope, s.Column),
                                               std::string(kStatsHelp), std::move(labels), prom::Repeats::kAdded),
                                    prom::ValueType::kUntyped, scope.Depth > 0});
    }
  }
  // A metric "cmd" with GroupBy {user} and Fields {bytes} gets depth 1 and the series
  // dovecot_cmd_total, dovecot_cmd_duration_seconds_total and dovecot_cmd_bytes_total.
  for (const auto& m : config.Metrics) {
    StatsMetric metric{m.Name, m.GroupBy.size(), {}};
    const std::string base = "dovecot_" + m.Name;
    metric.Outputs.push_back({StatsValue::kCount, "", 1,
                              prom::Desc(base + "_total", fmt::format("Events of Dovecot's metric {}.", m.Name),
                                         m.GroupBy, prom::Repeats::kAdded),
                              prom::ValueType::kCounter});
    // The divisor stays 1 because kDurationSeconds itself implies the step from microseconds to
    // seconds.
    metric.Outputs.push_back(
        {StatsValue::kDurationSeconds, "", 1,
         prom::Desc(base + "_duration_seconds_total",
                    fmt::format("Summed duration of the events of Dovecot's metric {} in seconds.", m.Name), m.GroupBy,
                    prom::Repeats::kAdded),
         prom::ValueType::kCounter});
    for (const auto& f : m.Fields) {
      metric.Outputs.push_back(
          {StatsValue::kFieldSum, f, 1,
           prom::Desc(base + "_" + f + "_total",
                      fmt::format("Sum of the field {} of the events of Dovecot's metric {}.", f, m.Name), m.GroupBy,
                      prom::Repeats::kAdded),
           prom::ValueType::kCounter});
    }
    out.push_back(std::move(metric));
  }
  return out;
}

StatsCatalogue::StatsCatalogue(const config::DovecotConfig& config, long ticks_per_second)
    : metrics_(StatsMetricsFor(config, ticks_per_second)) {
  // The keys view the Name strings inside metrics_, so the vector must be complete before this
  // loop and must not change afterwards. emplace keeps the first of two equal names, so a shipped
  // metric wins over a configured one.
  for (size_t i = 0; i < metrics_.size(); ++i) index_.emplace(metrics_[i].Name, i);
}

}  // namespace mailgauge::metrics
