#pragma once
// A statistics source: what one scrape asks Dovecot, seen from the collector that
// reports on it (dovecot_up, the exporter's own metrics).

#include <string>
#include <vector>

#include "platform/prom/metric.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::metrics {

// Immutable after construction; Collect may run on several threads at once, each
// call with its own connection and parse state.
class Source {
 public:
  virtual ~Source() = default;
  // The exchanges of one scrape, in order, each with the scopes it answers for.
  virtual const std::vector<std::vector<std::string>>& Exchanges() const = 0;
  // Runs exchange i, sending series to sink as they are parsed; returns the error
  // that stopped it. What was sent before stays sent.
  virtual utils::Status Collect(size_t exchange, prom::MetricSink& sink) const = 0;
};

}  // namespace mailgauge::metrics
