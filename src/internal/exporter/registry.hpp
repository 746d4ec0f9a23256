#pragma once
// The program's own collectors, registered with the exposition registry as one
// collector that declares nothing, so their metric names may come from the data.

#include <memory>
#include <shared_mutex>
#include <vector>

#include "internal/exporter/config.hpp"
#include "platform/prom/metric.hpp"
#include "platform/prom/registry.hpp"

namespace mailgauge::exporter {

// A collector of the program's own: it collects, and takes the configuration once.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(prom::MetricSink& sink) const = 0;
  // Called during set-up, before any Collect; a collector with no settings ignores it.
  virtual void Configure(const Config&) {}
};

// Ordered list of collectors; entries are only appended. Thread-safe: the list is
// guarded by a reader/writer lock that is not held while collectors run.
class Registry : public prom::Collector {
 public:
  void Register(std::shared_ptr<Metric> metric);
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;
  // Hands the configuration to every collector; set-up only, before serving.
  void Configure(const Config& config);
  void Describe(prom::DescSink& sink) const override;  // sends nothing
  void Collect(prom::MetricSink& sink) const override;

 private:
  std::vector<std::shared_ptr<Metric>> metrics_;
  mutable std::shared_mutex mu_;
};

std::shared_ptr<Registry> NewRegistry();

// The process-wide registry, created empty on first use.
std::shared_ptr<Registry> DefaultRegistry();
// Register on the process-wide registry.
void Register(std::shared_ptr<Metric> metric);
// Registers the process-wide registry with reg as one unchecked collector.
void RegisterPrometheus(prom::Registry& reg);

}  // namespace mailgauge::exporter
