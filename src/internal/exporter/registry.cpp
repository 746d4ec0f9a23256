/*
 * Passes one sink to each collector in turn, in list order.
 */
#include "internal/exporter/registry.hpp"

namespace mailgauge::exporter {

void Registry::Collect(prom::MetricSink& sink) const {
  for (const auto& m : metrics_) m->Collect(sink);
}

}  // namespace mailgauge::exporter
