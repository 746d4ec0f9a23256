#pragma once
// A scripted collector for the exposition tests.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prom/metric.hpp"

namespace mailgauge::prom::testing {

// Sends the metrics it was given, in order, on every Collect. It builds the
// ConstMetric itself rather than through NewConstMetric, so it can also send what
// a careless collector might: bad UTF-8, wrong label counts, broken descriptors.
// Registered without descriptors, like the program's own registry.
class FakeCollector : public Collector {
 public:
  FakeCollector& Add(std::shared_ptr<const Desc> desc, ValueType type, double value,
                     std::vector<std::string> labels = {}) {
    metrics_.push_back(Entry{std::move(desc), type, value, std::move(labels)});
    return *this;
  }
  void Collect(MetricSink& sink) const override {
    for (const auto& e : metrics_) {
      std::vector<std::string_view> views(e.labels.begin(), e.labels.end());
      sink.Send(ConstMetric{e.desc.get(), e.type, e.value, views});
    }
  }

 private:
  struct Entry {
    std::shared_ptr<const Desc> desc;
    ValueType type;
    double value;
    std::vector<std::string> labels;
  };
  std::vector<Entry> metrics_;
};

inline std::shared_ptr<const Desc> MakeDesc(std::string name, std::string help, std::vector<std::string> labels = {}) {
  return std::make_shared<const Desc>(std::move(name), std::move(help), std::move(labels));
}

}  // namespace mailgauge::prom::testing
