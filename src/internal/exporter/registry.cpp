#include "internal/exporter/registry.hpp"

#include <mutex>

namespace mailgauge::exporter {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu_);
  metrics_.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu_);
  return metrics_;
}

void Registry::Configure(const Config& config) {
  for (const auto& m : GetMetrics()) m->Configure(config);
}

void Registry::Describe(prom::DescSink&) const {}

void Registry::Collect(prom::MetricSink& sink) const {
  for (const auto& m : GetMetrics()) m->Collect(sink);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

std::shared_ptr<Registry> DefaultRegistry() {
  static const std::shared_ptr<Registry> registry = NewRegistry();
  return registry;
}

void Register(std::shared_ptr<Metric> metric) { DefaultRegistry()->Register(std::move(metric)); }

void RegisterPrometheus(prom::Registry& reg) {
  // A collector without descriptors is always accepted.
  (void)reg.Register(DefaultRegistry());
}

}  // namespace mailgauge::exporter
