/*
 * Turns each metric into a Sample that owns its strings, so tests can look at it after the
 * sender's data is gone. Tests read the samples directly, as names, or as compact lines.
 */
#pragma once
// A metric sink that keeps a copy of everything sent, in order.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/prom/metric.hpp"

namespace mailgauge::metrics {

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

  // The mark is the number of samples so far: with a mark of 2 and a third sample sent,
  // DiscardSince(2) keeps the first two. A mark above the current size would add empty samples.
  uint64_t Mark() const override { return samples.size(); }
  void DiscardSince(uint64_t mark) override { samples.resize(mark); }

  // Compact forms such as "dovecot_user_num_logins{user=alice} 3", for comparing lists.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& s : samples) {
      std::string labels;
      for (size_t i = 0; i < s.labelNames.size(); ++i) {
        // Pairs names and values by index, so a sample needs a value for each label name.
        labels += fmt::format("{}{}={}", i ? "," : "", s.labelNames[i], s.labelValues[i]);
      }
      out.push_back(labels.empty() ? fmt::format("{} {}", s.name, s.value)
                                   : fmt::format("{}{{{}}} {}", s.name, labels, s.value));
    }
    return out;
  }

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& s : samples) out.push_back(s.name);
    return out;
  }

  std::vector<Sample> samples;
};

}  // namespace mailgauge::metrics
