#pragma once
// The program's own collectors, registered with the exposition registry as one
// collector that declares nothing, so their metric names may come from the data.

#include <memory>
#include <vector>

#include "platform/prom/metric.hpp"

namespace mailgauge::exporter {

// A collector of the program's own, built complete from the configuration: the
// exposition's one collector interface, whose one operation is Collect.
using Metric = prom::Collector;

// An ordered list of collectors, fixed at construction by the set-up that owns it.
// Immutable; thread-safe.
class Registry : public prom::Collector {
 public:
  explicit Registry(std::vector<std::shared_ptr<Metric>> metrics) : metrics_(std::move(metrics)) {}
  const std::vector<std::shared_ptr<Metric>>& GetMetrics() const { return metrics_; }
  void Collect(prom::MetricSink& sink) const override;

 private:
  const std::vector<std::shared_ptr<Metric>> metrics_;
};

}  // namespace mailgauge::exporter
