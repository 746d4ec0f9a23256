/*
 * Checks names, descriptors and samples before they reach a gather. A Desc validates itself once,
 * in its constructor, and keeps the first error it meets; NewConstMetric hands that error back for
 * each metric built from the descriptor, and otherwise checks the label values against it. The
 * metric it returns holds a pointer and views, so building one copies no label text.
 */
#include "platform/prom/metric.hpp"

#include <atomic>
#include <set>

#include "pkg/utils/ascii.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::prom {
namespace {
// Starts at 1 because the gather builder's descriptor cache uses id 0 for an empty slot. Relaxed
// order is enough: the ids need only be distinct and publish no other data.
std::atomic<uint64_t> g_next_desc_id{1};

}  // namespace

bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A digit is refused in first place only: "a1" passes, "1a" does not. The colon is accepted
    // here but not in label names.
    if (!(utils::IsLetter(c) || c == '_' || c == ':' || (i > 0 && utils::IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidLabelName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (!(utils::IsLetter(c) || c == '_' || (i > 0 && utils::IsDigit(c)))) return false;
  }
  return true;
}

std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  if (name.empty()) return {};
  std::string out;
  // The 2 leaves room for both separators, so the appends below need no second allocation.
  out.reserve(ns.size() + subsystem.size() + name.size() + 2);
  if (!ns.empty()) {
    out += ns;
    out += '_';
  }
  if (!subsystem.empty()) {
    out += subsystem;
    out += '_';
  }
  out += name;
  return out;
}

Desc::Desc(std::string fq_name, std::string help, std::vector<std::string> variable_labels, prom::Repeats repeats)
    : fq_name_(std::move(fq_name)),
      help_(std::move(help)),
      variable_labels_(std::move(variable_labels)),
      id_(g_next_desc_id.fetch_add(1, std::memory_order_relaxed)),
      repeats_(repeats) {
  // The checks read the members, as the parameters have been moved from by now.
  if (help_.empty()) {
    err_ = utils::Error("empty help string");
    return;
  }
  if (!IsValidMetricName(fq_name_)) {
    err_ = utils::Error(utils::Quote(fq_name_) + " is not a valid metric name");
    return;
  }
  // The views point into variable_labels_, which stays unchanged while the set lives.
  std::set<std::string_view> seen;
  for (const auto& label : variable_labels_) {
    // Names starting with two underscores are reserved by Prometheus for internal use.
    if (!IsValidLabelName(label) || label.starts_with("__")) {
      err_ = utils::Error(utils::Quote(label) + " is not a valid label name for metric " + utils::Quote(fq_name_));
      return;
    }
    if (!seen.insert(label).second) {
      err_ = utils::Error("duplicate label names in constant and variable labels for metric " + utils::Quote(fq_name_));
      return;
    }
  }
}

utils::Result<ConstMetric> NewConstMetric(const Desc& desc, ValueType type, double value,
                                          std::span<const std::string_view> label_values) {
  // The descriptor's own error comes first, so the checks below can rely on valid label names.
  if (desc.Err()) return *desc.Err();
  if (label_values.size() != desc.VariableLabels().size()) {
    std::string names = "[";
    for (size_t i = 0; i < desc.VariableLabels().size(); ++i) {
      if (i) names += ' ';
      names += desc.VariableLabels()[i];
    }
    names += ']';
    std::string values = "[";
    for (size_t i = 0; i < label_values.size(); ++i) {
      if (i) values += ' ';
      values += label_values[i];
    }
    values += ']';
    return utils::Error(
        fmt::format("inconsistent label cardinality: {} has {} variable labels named {} but {} values {} were provided",
                    utils::Quote(desc.FqName()), desc.VariableLabels().size(), utils::Quote(names), label_values.size(),
                    utils::Quote(values)));
  }
  for (const auto v : label_values) {
    if (!utils::ValidUtf8(v)) return utils::Error("label value " + utils::Quote(v) + " is not valid UTF-8");
  }
  return ConstMetric{&desc, type, value, label_values};
}

}  // namespace mailgauge::prom
