#pragma once
// The result of one gather: checked metrics in a compact form, families sorted by
// name and samples by label values, plus the errors met on the way.

#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/prom/metric.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::prom {

class GatherSink;

// The label pairs of one sample, sorted by name. Views into its Gathered.
class LabelsView {
 public:
  size_t size() const { return names_.size(); }
  std::string_view Name(size_t k) const { return names_[k]; }
  std::string_view Value(size_t k) const { return {arena_ + values_[k].Off, static_cast<size_t>(values_[k].Len)}; }

 private:
  friend class Gathered;
  struct Ref {
    uint64_t Off;
    uint64_t Len;
  };
  std::span<const std::string> names_;
  const Ref* values_ = nullptr;
  const char* arena_ = nullptr;
};

// Immutable once built, so it may be read from several threads. Owned by the caller
// of Registry::Gather.
class Gathered {
 public:
  Gathered();
  ~Gathered();
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;

  // Errors in the order the offending metrics were received.
  const std::vector<utils::Error>& Errors() const { return errors_; }
  // Empty without errors; one error's own text; otherwise "%d error(s) occurred:"
  // followed by "\n* " and each text.
  std::string ErrorText() const;

  // Families that kept at least one sample, sorted by name.
  size_t FamilyCount() const { return out_.size(); }
  std::string_view Name(size_t f) const { return families_[out_[f]].Name; }
  std::string_view Help(size_t f) const { return families_[out_[f]].Help; }
  ValueType Type(size_t f) const { return families_[out_[f]].Type; }
  // Samples of family f, sorted by label values.
  size_t SampleCount(size_t f) const { return columns_[families_[out_[f]].Column].size(); }
  double Value(size_t f, size_t i) const { return families_[out_[f]].Values.At(i); }
  LabelsView Labels(size_t f, size_t i) const { return labelsOf(LabelSetOf(f, i)); }
  // Samples carrying the same label pairs share one label set. Sets are numbered
  // from 0 (no labels) in the order they first appear when walking families and
  // samples in order, so an encoder can render each once and reuse it.
  uint32_t LabelSetOf(size_t f, size_t i) const { return columns_[families_[out_[f]].Column][i]; }
  size_t LabelSetCount() const { return sets_.size(); }
  LabelsView LabelsOfSet(uint32_t set) const { return labelsOf(set); }

 private:
  friend class GatherSink;
  using Ref = LabelsView::Ref;
  static constexpr uint32_t kNone = UINT32_MAX;
  // Duplicates named one by one in the errors; the rest are counted in one more.
  static constexpr size_t kNamedDuplicates = 10;
  static constexpr size_t kNamedDuplicatesBytes = 256 * 1024;

  struct Sample {
    double Value;
    uint32_t LabelSet;
    uint32_t Seq;  // position among all metrics received, for error order
  };
  struct LabelSet {
    uint32_t Schema;
    uint32_t First;  // into values_
  };
  // A finished family's values in sorted order, in as few bytes as hold every
  // value of the family exactly: counters are mostly whole numbers, times mostly
  // whole microseconds, and a reply that a slow client holds should cost little.
  class Values {
   public:
    void Pack(const std::vector<Sample>& samples, const std::vector<uint32_t>& order);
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

   private:
    enum class Kind : uint8_t { kWhole, kMicros, kDouble };
    static constexpr double kMicro = 1e6;  // as in gather.cpp
    std::vector<unsigned char> bytes_;
    size_t width_ = 8;
    uint64_t mask_ = ~uint64_t{0};
    Kind kind_ = Kind::kDouble;
  };
  struct Family {
    std::string Name;
    std::string Help;
    ValueType Type;
    std::vector<Sample> Samples;  // in received order; emptied once finished
    uint32_t Order = kNone;       // into orders_
    Gathered::Values Values;      // once finished
    uint32_t Column = 0;          // once finished: into columns_
    bool AddRepeats = false;      // the first descriptor's Repeats::kAdded
  };
  // A sort of one label-set sequence; families with the same sequence share it.
  struct Order {
    uint32_t Owner;  // the family it was computed for
    uint64_t Hash;
    std::vector<uint32_t> Kept;   // sample indices, sorted, duplicates left out
    std::vector<uint32_t> Dups;   // sample indices found to repeat an earlier one
    std::vector<uint32_t> DupOf;  // for each of Dups, the kept sample it repeats
  };
  // What was learnt once about a descriptor.
  struct DescInfo {
    uint32_t Family = kNone;
    uint32_t Schema = 0;
    bool HelpOk = true;
    std::vector<uint32_t> SortedToDesc;  // label position by sorted name -> desc position
  };

  void receive(const ConstMetric& m);
  uint32_t received() const { return seq_; }
  void discardSince(uint32_t seq);
  void finish();
  DescInfo& descInfo(const Desc& d);
  uint32_t schemaFor(std::vector<std::string> sorted_names);
  uint32_t labelSetFor(const DescInfo& di, std::span<const std::string_view> values);
  uint32_t findOrAddSet(const DescInfo& di, std::span<const std::string_view> values);
  bool holds(uint32_t set, const DescInfo& di, std::span<const std::string_view> values) const;
  uint32_t familyFor(const Desc& d, ValueType type);
  int compareSets(uint32_t a, uint32_t b) const;
  uint64_t sortPrefix(uint32_t set) const;
  bool sameSequence(const Family& a, const Family& b) const;
  void sortFamily(uint32_t f);
  void layOut();
  void fail(uint32_t seq, std::string text);
  std::string metricText(const ConstMetric& m, const DescInfo* di) const;
  std::string sampleText(const Family& fam, const Sample& s) const;

  LabelsView labelsOf(uint32_t set) const {
    LabelsView v;
    const LabelSet& ls = sets_[set];
    v.names_ = schemas_[ls.Schema];
    v.values_ = values_.data() + ls.First;
    v.arena_ = arena_.data();
    return v;
  }

  std::string arena_;                              // label value bytes
  std::vector<Ref> values_;                        // label values of every label set
  std::vector<std::vector<std::string>> schemas_;  // sorted label names; 0 is empty
  std::vector<LabelSet> sets_;                     // 0 is the empty label set
  // Label sets by their values (open addressing; id kNone is a free slot), so a
  // set met again in another family is the same set: families that list the same
  // series in the same order then share one sort. Only while receiving.
  struct Slot {
    uint32_t Hash;
    uint32_t Id;
  };
  std::vector<Slot> index_;
  size_t indexed_ = 0;
  uint32_t last_set_ = 0;  // the set the last lookup gave; 0 before the first
  std::vector<Family> families_;
  // Once finished: the sorted label-set sequence of each exposed family; families
  // that list the same series share one.
  std::vector<std::vector<uint32_t>> columns_;
  std::vector<Order> orders_;  // only while finishing
  std::vector<uint32_t> out_;  // families to expose, sorted by name
  std::unordered_map<std::string, uint32_t> family_by_name_;
  std::unordered_map<std::string, uint32_t> schema_by_key_;
  std::unordered_map<uint64_t, DescInfo> descs_;  // nodes stay put, so the cache may point in
  // A collector cycles through the same few descriptors row after row; this
  // direct-mapped cache spares a hash lookup per sample.
  struct DescSlot {
    uint64_t Id = 0;  // descriptor ids start at 1
    DescInfo* Info = nullptr;
  };
  std::array<DescSlot, 64> desc_cache_{};
  std::unordered_multimap<uint64_t, uint32_t> order_by_hash_;  // Order::hash -> orders_
  uint32_t seq_ = 0;
  std::vector<std::pair<uint32_t, utils::Error>> pending_errors_;
  std::vector<utils::Error> errors_;
};

// The sink of one gather: checks each metric as it arrives and keeps it
// in the Gathered under construction. Single-threaded, like the gather it serves.
class GatherSink final : public MetricSink {
 public:
  GatherSink();
  explicit GatherSink(std::optional<std::chrono::steady_clock::time_point> deadline);
  void Send(const ConstMetric& metric) override;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const override { return deadline_; }
  uint64_t Mark() const override;
  void DiscardSince(uint64_t mark) override;
  // Sorts, finds duplicates and hands the result over; the sink is spent afterwards.
  std::unique_ptr<Gathered> Finish();

 private:
  std::unique_ptr<Gathered> g_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

namespace detail {
// The metric's protobuf compact text as it appears in gather errors, for example
// `label:{name:"user" value:"alice"} untyped:{value:3}`; labels sorted by name.
std::string MetricText(std::span<const std::pair<std::string_view, std::string_view>> sorted_labels, ValueType type,
                       double value);
}  // namespace detail

}  // namespace mailgauge::prom
