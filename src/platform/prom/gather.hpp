#pragma once
// The result of one gather: checked metrics in a compact form, families sorted by
// name and samples by label values, plus the errors met on the way.

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/prom/metric.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::prom {

namespace detail {
class GatherBuilder;
}  // namespace detail

// The label pairs of one sample, sorted by name. Views into its Gathered.
class LabelsView {
 public:
  LabelsView() = default;
  size_t size() const { return names_.size(); }
  std::string_view Name(size_t k) const { return names_[k]; }
  std::string_view Value(size_t k) const { return {arena_ + values_[k].Off, static_cast<size_t>(values_[k].Len)}; }

 private:
  friend class Gathered;
  friend class detail::GatherBuilder;
  struct Ref {
    uint64_t Off;
    uint64_t Len;
  };
  // The set whose sorted names are names and whose values lie in arena at values.
  LabelsView(std::span<const std::string> names, const Ref* values, const char* arena)
      : names_(names), values_(values), arena_(arena) {}
  std::span<const std::string> names_;
  const Ref* values_ = nullptr;
  const char* arena_ = nullptr;
};

// The result of one gather, made by its builder and immutable from then on, so
// it may be read from several threads. Owned by the caller of Registry::Gather.
class Gathered {
 public:
  ~Gathered();
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;

  // Errors in the order the offending metrics were received.
  const std::vector<utils::Error>& Errors() const { return errors_; }
  // Empty without errors; one error's own text; otherwise "%d error(s) occurred:"
  // followed by "\n* " and each text.
  std::string ErrorText() const;

  // Families that kept at least one sample, sorted by name.
  size_t FamilyCount() const { return families_.size(); }
  std::string_view Name(size_t f) const { return families_[f].Name; }
  std::string_view Help(size_t f) const { return families_[f].Help; }
  ValueType Type(size_t f) const { return families_[f].Type; }
  // Samples of family f, sorted by label values.
  size_t SampleCount(size_t f) const { return columns_[families_[f].Column].size(); }
  double Value(size_t f, size_t i) const { return families_[f].Values.At(i); }
  LabelsView Labels(size_t f, size_t i) const { return labelsOf(LabelSetOf(f, i)); }
  // Samples carrying the same label pairs share one label set. Sets are numbered
  // from 0 (no labels) in the order they first appear when walking families and
  // samples in order, so an encoder can render each once and reuse it.
  uint32_t LabelSetOf(size_t f, size_t i) const { return columns_[families_[f].Column][i]; }
  size_t LabelSetCount() const { return sets_.size(); }
  LabelsView LabelsOfSet(uint32_t set) const { return labelsOf(set); }
  // About what the gathered values take in memory, containers' spare room included.
  size_t Bytes() const;

 private:
  friend class detail::GatherBuilder;
  Gathered() = default;

  using Ref = LabelsView::Ref;
  struct LabelSet {
    uint32_t Schema;
    uint32_t First;  // into values_
  };
  // A family's values in sorted order, in as few bytes as hold every value of the
  // family exactly: counters are mostly whole numbers, times mostly whole
  // microseconds, and a reply that a slow client holds should cost little.
  class Values {
   public:
    double At(size_t i) const {
      const unsigned char* p = bytes_.data() + i * width_;
      if (kind_ == Kind::kDouble) {
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
      }
      uint64_t n;
      std::memcpy(&n, p, sizeof n);  // bytes_ has room past the last value for this
      if constexpr (std::endian::native == std::endian::big) n = __builtin_bswap64(n);
      n &= mask_;
      // Both operands are exact, so the quotient rounds to the value that was read.
      return kind_ == Kind::kWhole ? static_cast<double>(n) : static_cast<double>(n) / kMicro;
    }

    size_t Bytes() const { return bytes_.capacity(); }

   private:
    friend class detail::GatherBuilder;
    enum class Kind : uint8_t { kWhole, kMicros, kDouble };
    static constexpr double kMicro = 1e6;  // as in gather_builder.cpp
    std::vector<unsigned char> bytes_;
    size_t width_ = 8;
    uint64_t mask_ = ~uint64_t{0};
    Kind kind_ = Kind::kDouble;
  };
  struct Family {
    std::string Name;
    std::string Help;
    ValueType Type;
    Gathered::Values Values;
    uint32_t Column = 0;  // into columns_
  };

  LabelsView labelsOf(uint32_t set) const {
    const LabelSet& ls = sets_[set];
    return LabelsView(schemas_[ls.Schema], values_.data() + ls.First, arena_.data());
  }

  std::string arena_;                              // label value bytes
  std::vector<Ref> values_;                        // label values of every label set
  std::vector<std::vector<std::string>> schemas_;  // sorted label names; 0 is empty
  std::vector<LabelSet> sets_;                     // 0 is the empty label set
  std::vector<Family> families_;                   // sorted by name
  // The sorted label-set sequence of each family; families that list the same
  // series share one.
  std::vector<std::vector<uint32_t>> columns_;
  std::vector<utils::Error> errors_;
};

// Told, on the gathering thread, about what a gather under way holds in memory.
using GatherGrowth = std::function<void(size_t bytes)>;

// The sink of one gather: checks each metric as it arrives and hands it to the
// gather's builder. Single-threaded, like the gather it serves.
class GatherSink final : public MetricSink {
 public:
  GatherSink();
  ~GatherSink() override;
  // growth, when given, hears of the first metric and then of every kGrowthEvery-th.
  explicit GatherSink(std::optional<std::chrono::steady_clock::time_point> deadline, GatherGrowth growth = nullptr);
  static constexpr size_t kGrowthEvery = 4096;
  void Send(const ConstMetric& metric) override;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const override { return deadline_; }
  uint64_t Mark() const override;
  void DiscardSince(uint64_t mark) override;
  // Sorts, finds duplicates and hands the result over; the sink is spent afterwards.
  std::unique_ptr<Gathered> Finish();

 private:
  std::unique_ptr<detail::GatherBuilder> b_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  GatherGrowth growth_;
  size_t received_ = 0;
};

namespace detail {
// The metric's protobuf compact text as it appears in gather errors, for example
// `label:{name:"user" value:"alice"} untyped:{value:3}`; labels sorted by name.
std::string MetricText(std::span<const std::pair<std::string_view, std::string_view>> sorted_labels, ValueType type,
                       double value);
}  // namespace detail

}  // namespace mailgauge::prom
