#pragma once
// What one gather builds its result with: the metrics as they arrive, checked,
// their label sets shared, then sorted and laid out into an immutable Gathered.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/prom/gather.hpp"
#include "platform/prom/metric.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::prom::detail {

// Takes metrics in the order they are received and, once Finish is called,
// gives the result; spent afterwards. Only the gather's sink uses it. Not
// thread-safe: one builder per thread that receives.
class GatherBuilder {
 public:
  GatherBuilder();
  GatherBuilder(const GatherBuilder&) = delete;
  GatherBuilder& operator=(const GatherBuilder&) = delete;

  // Checks m and keeps it, or keeps its error.
  void Receive(const ConstMetric& m);
  // How many metrics were received; a mark to discard back to.
  uint32_t Received() const { return seq_; }
  // Forgets the samples and errors of the metrics received from seq on.
  void DiscardSince(uint32_t seq);
  // About what the metrics received so far take in memory.
  size_t Bytes() const;
  // Sorts, finds duplicates and lays the result out.
  std::unique_ptr<Gathered> Finish();

 private:
  using Ref = Gathered::Ref;
  using LabelSet = Gathered::LabelSet;
  static constexpr uint32_t kNone = UINT32_MAX;
  // Duplicates named one by one in the errors; the rest are counted in one more.
  static constexpr size_t kNamedDuplicates = 10;
  static constexpr size_t kNamedDuplicatesBytes = 256 * 1024;

  struct Sample {
    double Value;
    uint32_t LabelSet;
    uint32_t Seq;  // position among all metrics received, for error order
  };
  static constexpr size_t kBlockSamples = 4096;  // 64 KiB
  // The 64 KiB blocks of the large families, carved from a few large mappings
  // that the kernel may back with huge pages: a large gather then faults in a
  // few pages instead of thousands. Everything is handed back when the builder goes.
  class BlockArena {
   public:
    BlockArena() = default;
    BlockArena(const BlockArena&) = delete;
    BlockArena& operator=(const BlockArena&) = delete;
    ~BlockArena();
    Sample* Take();

   private:
    std::vector<std::pair<void*, size_t>> maps_;
    char* next_ = nullptr;
    char* end_ = nullptr;
    size_t mapped_ = 0;
  };
  // A family's samples in received order, in blocks of fixed size: a large
  // family grows without copying what it holds. The first block grows in place
  // while it is small, as most families hold a few samples; the others come from
  // the builder's arena.
  class SampleBlocks {
   public:
    size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }
    Sample& operator[](size_t i) { return blocks_[i / kBlockSamples][i % kBlockSamples]; }
    const Sample& operator[](size_t i) const { return blocks_[i / kBlockSamples][i % kBlockSamples]; }
    const Sample& Back() const { return (*this)[size_ - 1]; }
    void PushBack(const Sample& s, BlockArena& arena) {
      if (size_ == cap_) grow(arena);
      (*this)[size_++] = s;
    }
    void PopBack() { --size_; }

   private:
    static constexpr size_t kFirst = 16;
    void grow(BlockArena& arena);
    std::unique_ptr<Sample[]> first_;  // blocks_[0]; the others are the arena's
    std::vector<Sample*> blocks_;
    size_t size_ = 0;
    size_t cap_ = 0;
  };
  // A power of two in size (128 bytes with this library), so that finding one
  // by number is a shift.
  struct alignas(32) Family {
    std::string Name;
    std::string Help;
    ValueType Type;
    SampleBlocks Samples;     // in received order
    uint32_t Order = kNone;   // into orders_, once sorted
    bool AddRepeats = false;  // the first descriptor's Repeats::kAdded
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
  void layOut(const std::vector<uint32_t>& out, Gathered& g);
  static void pack(Gathered::Values& v, const SampleBlocks& samples, const std::vector<uint32_t>& order);
  void fail(uint32_t seq, std::string text);
  std::string metricText(const ConstMetric& m, const DescInfo* di) const;
  std::string sampleText(const Family& fam, const Sample& s) const;
  LabelsView labelsOf(uint32_t set) const;

  std::string arena_;                              // label value bytes
  std::vector<Ref> values_;                        // label values of every label set
  std::vector<std::vector<std::string>> schemas_;  // sorted label names; 0 is empty
  std::vector<LabelSet> sets_;                     // 0 is the empty label set
  // Label sets by their values (open addressing; id kNone is a free slot), so a
  // set met again in another family is the same set: families that list the same
  // series in the same order then share one sort.
  struct Slot {
    uint32_t Hash;
    uint32_t Id;
  };
  std::vector<Slot> index_;
  size_t indexed_ = 0;
  uint32_t last_set_ = 0;  // the set the last lookup gave; 0 before the first
  BlockArena blocks_;      // before the families, whose samples point into it
  std::vector<Family> families_;
  std::vector<Order> orders_;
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
  std::unordered_multimap<uint64_t, uint32_t> order_by_hash_;  // Order::Hash -> orders_
  uint32_t seq_ = 0;
  std::vector<std::pair<uint32_t, utils::Error>> pending_errors_;
};

}  // namespace mailgauge::prom::detail
