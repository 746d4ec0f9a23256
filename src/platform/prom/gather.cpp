/*
 * Renders one sample as text for the builder's error messages, and turns a finished gather into
 * its joined error text and a memory estimate. Both members only read the Gathered, so they need
 * no lock.
 */
#include "platform/prom/gather.hpp"

#include <fmt/format.h>

#include "platform/prom/format.hpp"

namespace mailgauge::prom {

namespace detail {
// Pairs are written in the order given, so the caller sorts them; with none, a gauge of 2 gives
// gauge:{value:2}.
std::string MetricText(std::span<const std::pair<std::string_view, std::string_view>> sorted_labels, ValueType type,
                       double value) {
  std::string out;
  for (const auto& [name, val] : sorted_labels) {
    out += "label:{name:";
    AppendProtoTextString(out, name);
    out += " value:";
    AppendProtoTextString(out, val);
    out += "} ";
  }
  switch (type) {
    case ValueType::kCounter:
      out += "counter";
      break;
    case ValueType::kGauge:
      out += "gauge";
      break;
    case ValueType::kUntyped:
      out += "untyped";
      break;
  }
  out += ":{value:";
  AppendProtoTextFloat(out, value);
  out += '}';
  return out;
}
}  // namespace detail

Gathered::~Gathered() = default;

std::string Gathered::ErrorText() const {
  if (errors_.empty()) return {};
  if (errors_.size() == 1) return errors_.front().Text();
  std::string out = fmt::format("{} error(s) occurred:", errors_.size());
  for (const auto& e : errors_) {
    out += "\n* ";
    out += e.Text();
  }
  return out;
}

size_t Gathered::Bytes() const {
  // Capacity, not size: layOut reserves for all the builder held, including label sets that
  // discarded samples left unused.
  size_t n = sizeof(*this) + arena_.capacity() + values_.capacity() * sizeof(Ref) +
             sets_.capacity() * sizeof(LabelSet) + families_.capacity() * sizeof(Family);
  for (const auto& f : families_) n += f.Name.capacity() + f.Help.capacity() + f.Values.Bytes();
  // Counted here, not per family, because families listing the same series share a column.
  for (const auto& c : columns_) n += c.capacity() * sizeof(uint32_t);
  for (const auto& s : schemas_) {
    for (const auto& name : s) n += sizeof(name) + name.capacity();
  }
  return n;
}

}  // namespace mailgauge::prom
