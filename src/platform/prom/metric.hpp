#pragma once
// Descriptors, constant metrics and the sinks that collectors send them to.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/utils/error.hpp"

namespace mailgauge::prom {

enum class ValueType : uint8_t { kCounter, kGauge, kUntyped };

// What a gather does with two samples of one family that carry the same label
// values: refuse them (the exposition's rule), or add them into one sample (for
// families whose label values come from outside data, where two groups may map
// to one label set; their values are counts, so the sum is the series' value).
enum class Repeats : uint8_t { kRefused, kAdded };

// Describes one metric family: fully-qualified name, help text, variable label names.
// Immutable after construction, so it may be shared freely between threads.
// An invalid name or label name does not fail construction: it is kept in Err()
// and surfaces when a metric is built from the descriptor.
class Desc {
 public:
  Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
       prom::Repeats repeats = prom::Repeats::kRefused);

  const std::string& FqName() const { return fq_name_; }
  const std::string& Help() const { return help_; }
  const std::vector<std::string>& VariableLabels() const { return variable_labels_; }
  const std::optional<utils::Error>& Err() const { return err_; }
  // Unique for the life of the process; lets a gatherer cache what it learnt about
  // a descriptor without keeping a pointer that may dangle.
  uint64_t Id() const { return id_; }
  prom::Repeats Repeats() const { return repeats_; }

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<std::string> variable_labels_;
  std::optional<utils::Error> err_;
  uint64_t id_;
  prom::Repeats repeats_;
};

// Joins the non-empty ones of namespace and subsystem, then name, with "_";
// an empty name gives an empty result.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

// One finished constant metric on its way into a sink. It only views its parts:
// valid during the Send call that hands it over, and no longer.
struct ConstMetric {
  const prom::Desc* Desc = nullptr;
  ValueType Type = ValueType::kUntyped;
  double Value = 0;
  std::span<const std::string_view> LabelValues;
};

// Builds a constant metric, refusing what the exposition cannot carry: a descriptor
// with an error, a label value count that differs from the descriptor's, a label
// value that is not valid UTF-8. The views must outlive the returned metric.
utils::Result<ConstMetric> NewConstMetric(const Desc& desc, ValueType type, double value,
                                          std::span<const std::string_view> label_values = {});

// Where one gather's metrics go. Send is a plain call on the collector's thread:
// the receiver has dealt with the metric when it returns, nothing is queued, and
// the receiver copies what it keeps.
class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void Send(const ConstMetric& metric) = 0;
  // When the scraper stops waiting for this gather, if it said so; a collector
  // that waits on something ends its wait by then.
  virtual std::optional<std::chrono::steady_clock::time_point> Deadline() const { return std::nullopt; }
  // A position in what was sent; DiscardSince(mark) takes back everything sent
  // after it, so a source whose exchange failed half-way leaves nothing of it. A
  // sink that cannot take back keeps what it was sent.
  virtual uint64_t Mark() const { return 0; }
  virtual void DiscardSince(uint64_t /*mark*/) {}
};

// Receives descriptors one by one.
class DescSink {
 public:
  virtual ~DescSink() = default;
  virtual void Send(const Desc& desc) = 0;
};

// Something that produces metrics on every gather: the one collector interface,
// of the exposition's and of the program's own collectors. Collect may run on
// several threads at once (overlapping scrapes); implementations must allow that.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Collect(MetricSink& sink) const = 0;
};

}  // namespace mailgauge::prom
