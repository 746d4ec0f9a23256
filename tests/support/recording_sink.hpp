#pragma once
// The one metric sink of the tests: a copy of everything sent, in order.

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/prom/metric.hpp"

namespace mailgauge::testing {

struct Sample {
  std::string name;
  std::string help;
  prom::ValueType type;
  double value;
  std::vector<std::string> labelNames;
  std::vector<std::string> labelValues;
};

class RecordingSink : public prom::MetricSink {
 public:
  void Send(const prom::ConstMetric& m) override {
    Sample s{m.Desc->FqName(), m.Desc->Help(), m.Type, m.Value, m.Desc->VariableLabels(), {}};
    for (auto v : m.LabelValues) s.labelValues.emplace_back(v);
    samples.push_back(std::move(s));
  }

  uint64_t Mark() const override { return samples.size(); }
  void DiscardSince(uint64_t mark) override { samples.resize(mark); }

  // Compact forms such as "dovecot_user_num_logins{user=alice} 3", for comparing lists.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& s : samples) out.push_back(fmt::format("{} {}", series(s), s.value));
    return out;
  }

  // The last value of each series, by its compact form ("name{user=alice}").
  std::map<std::string, double> Values() const {
    std::map<std::string, double> out;
    for (const auto& s : samples) out[series(s)] = s.value;
    return out;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& s : samples) out.push_back(s.name);
    return out;
  }

  std::vector<Sample> samples;

 private:
  static std::string series(const Sample& s) {
    std::string labels;
    for (size_t i = 0; i < s.labelNames.size(); ++i) {
      labels += fmt::format("{}{}={}", i ? "," : "", s.labelNames[i], s.labelValues[i]);
    }
    return labels.empty() ? s.name : fmt::format("{}{{{}}}", s.name, labels);
  }
};

}  // namespace mailgauge::testing
