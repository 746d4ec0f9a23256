#pragma once
// The Dovecot collector: one exchange with the statistics socket per scope on every
// scrape, dovecot_up per scope, then six metrics about this process.

#include <memory>
#include <string>
#include <vector>

#include "internal/exporter/registry.hpp"
#include "platform/prom/metric.hpp"

namespace mailgauge::metrics {

// Immutable after construction; Collect may run on several threads at once, each
// pass keeping its connection and parse state to itself.
class DovecotCollector : public exporter::Metric {
 public:
  DovecotCollector(std::string socketPath, std::vector<std::string> scopes, std::string procRoot = "/proc");
  void Describe(prom::DescSink& ch) const;
  void Collect(prom::MetricSink& ch) const override;

  // (the exchange, parsing and process-metric operations are declared here too)

 private:
  std::string socketPath_;
  std::vector<std::string> scopes_;
  std::string procRoot_;
};

std::shared_ptr<DovecotCollector> NewDovecotCollector(std::string socketPath, std::vector<std::string> scopes);

}  // namespace mailgauge::metrics
