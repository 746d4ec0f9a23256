#pragma once
// A sink for the statistics fuzz targets: checks that every metric sent is valid
// (descriptor, dovecot_ name, label count, UTF-8 label values) and keeps it for
// comparing one parse with another.

#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "platform/prom/metric.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::fuzz {

struct Sample {
  std::string name;
  std::vector<std::string> labels;
  double value;
  bool operator==(const Sample& o) const {
    // NaN is a valid value and must compare equal to itself here.
    return name == o.name && labels == o.labels && (value == o.value || (value != value && o.value != o.value));
  }
};

class Recorder : public prom::MetricSink {
 public:
  // countsOnly: every value must also be a number of at least 0.
  explicit Recorder(bool countsOnly = false) : countsOnly_(countsOnly) {}

  void Send(const prom::ConstMetric& m) override {
    using utils::Quote;
    FUZZ_CHECK(m.Desc != nullptr && !m.Desc->Err(), "a metric with a broken descriptor was sent");
    const std::string& name = m.Desc->FqName();
    FUZZ_CHECK(prom::IsValidMetricName(name) && name.starts_with("dovecot_"), "metric name {}", Quote(name));
    FUZZ_CHECK(m.LabelValues.size() == m.Desc->VariableLabels().size(), "{}: {} label values for {} labels", name,
               m.LabelValues.size(), m.Desc->VariableLabels().size());
    if (countsOnly_) FUZZ_CHECK(m.Value >= 0 && m.Value == m.Value, "{}: value {}", name, m.Value);
    Sample s{name, {}, m.Value};
    for (auto v : m.LabelValues) {
      FUZZ_CHECK(utils::ValidUtf8(v), "{}: label value {} is not UTF-8", name, Quote(v));
      s.labels.emplace_back(v);
    }
    samples.push_back(std::move(s));
  }

  std::vector<Sample> samples;

 private:
  bool countsOnly_;
};

}  // namespace mailgauge::fuzz
