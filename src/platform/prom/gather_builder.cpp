#include "platform/prom/gather_builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <numeric>
#include <optional>
#include <new>

#include <sys/mman.h>

#include "pkg/utils/quote.hpp"
#include "platform/prom/format.hpp"

namespace mailgauge::prom {
namespace detail {
namespace {

using LabelPair = std::pair<std::string_view, std::string_view>;

std::string_view kindText(ValueType t) {
  switch (t) {
    case ValueType::kCounter:
      return "should be a Counter";
    case ValueType::kGauge:
      return "should be a Gauge";
    case ValueType::kUntyped:
      break;
  }
  return "should be Untyped";
}

bool validCollectedLabelName(std::string_view name) { return IsValidLabelName(name) && !name.starts_with("__"); }

}  // namespace

GatherBuilder::BlockArena::~BlockArena() {
  for (const auto& [at, bytes] : maps_) ::munmap(at, bytes);
}

GatherBuilder::Sample* GatherBuilder::BlockArena::Take() {
  constexpr size_t kBlockBytes = kBlockSamples * sizeof(Sample);
  if (next_ == end_) {
    // Mappings of 2 MiB and on, aligned to 2 MiB, doubling up to 32 MiB.
    constexpr size_t kHuge = size_t{2} << 20;
    const size_t bytes = std::min<size_t>(std::max(kHuge, mapped_), size_t{32} << 20);
    void* raw = ::mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto* const start = static_cast<char*>(raw);
    char* const at = start + ((kHuge - reinterpret_cast<uintptr_t>(start) % kHuge) % kHuge);
    if (at > start) ::munmap(start, static_cast<size_t>(at - start));
    if (at + bytes < start + bytes + kHuge)
      ::munmap(at + bytes, static_cast<size_t>(start + bytes + kHuge - (at + bytes)));
    ::madvise(at, bytes, MADV_HUGEPAGE);  // a hint: without huge pages it works the same, only slower
    maps_.emplace_back(at, bytes);
    mapped_ += bytes;
    next_ = at;
    end_ = at + bytes;
  }
  auto* const block = reinterpret_cast<Sample*>(next_);
  next_ += kBlockBytes;
  return block;
}

void GatherBuilder::SampleBlocks::grow(BlockArena& arena) {
  if (cap_ < kBlockSamples) {
    const size_t cap = cap_ == 0 ? kFirst : std::min(cap_ * 4, kBlockSamples);
    std::unique_ptr<Sample[]> bigger(new Sample[cap]);
    std::copy(first_.get(), first_.get() + size_, bigger.get());
    first_ = std::move(bigger);
    blocks_.assign(1, first_.get());
    cap_ = cap;
  } else {
    blocks_.push_back(arena.Take());
    cap_ += kBlockSamples;
  }
}

GatherBuilder::GatherBuilder() {
  schemas_.emplace_back();          // schema 0: no labels
  sets_.push_back(LabelSet{0, 0});  // set 0: no label values
}

void GatherBuilder::fail(uint32_t seq, std::string text) {
  pending_errors_.emplace_back(seq, utils::Error(std::move(text)));
}

GatherBuilder::DescInfo& GatherBuilder::descInfo(const Desc& d) {
  DescSlot& slot = desc_cache_[d.Id() % desc_cache_.size()];
  if (slot.Id == d.Id()) return *slot.Info;
  auto it = descs_.find(d.Id());
  if (it != descs_.end()) {
    slot = DescSlot{d.Id(), &it->second};
    return it->second;
  }
  DescInfo di;
  const auto& labels = d.VariableLabels();
  di.SortedToDesc.resize(labels.size());
  std::iota(di.SortedToDesc.begin(), di.SortedToDesc.end(), 0u);
  std::stable_sort(di.SortedToDesc.begin(), di.SortedToDesc.end(),
                   [&](uint32_t a, uint32_t b) { return labels[a] < labels[b]; });
  std::vector<std::string> sorted;
  sorted.reserve(labels.size());
  for (const uint32_t k : di.SortedToDesc) sorted.push_back(labels[k]);
  di.Schema = schemaFor(std::move(sorted));
  DescInfo& info = descs_.emplace(d.Id(), std::move(di)).first->second;
  slot = DescSlot{d.Id(), &info};
  return info;
}

uint32_t GatherBuilder::schemaFor(std::vector<std::string> sorted_names) {
  if (sorted_names.empty()) return 0;
  std::string key;
  for (const auto& n : sorted_names) {
    key += std::to_string(n.size());
    key += ':';
    key += n;
  }
  auto [it, added] = schema_by_key_.emplace(std::move(key), static_cast<uint32_t>(schemas_.size()));
  if (added) schemas_.push_back(std::move(sorted_names));
  return it->second;
}

uint32_t GatherBuilder::familyFor(const Desc& d, ValueType type) {
  auto [it, added] = family_by_name_.emplace(d.FqName(), static_cast<uint32_t>(families_.size()));
  if (added) {
    families_.push_back(Family{d.FqName(), d.Help(), type, {}, kNone});
    families_.back().AddRepeats = d.Repeats() == Repeats::kAdded;
  }
  return it->second;
}

std::string GatherBuilder::metricText(const ConstMetric& m, const DescInfo* di) const {
  std::vector<LabelPair> pairs;
  const auto& names = m.Desc->VariableLabels();
  for (size_t k = 0; k < names.size() && k < m.LabelValues.size(); ++k) {
    const uint32_t at = di ? di->SortedToDesc[k] : static_cast<uint32_t>(k);
    pairs.emplace_back(names[at], m.LabelValues[at]);
  }
  return MetricText(pairs, m.Type, m.Value);
}

std::string GatherBuilder::sampleText(const Family& fam, const Sample& s) const {
  const LabelsView lv = labelsOf(s.LabelSet);
  std::vector<LabelPair> pairs;
  for (size_t k = 0; k < lv.size(); ++k) pairs.emplace_back(lv.Name(k), lv.Value(k));
  return MetricText(pairs, fam.Type, s.Value);
}

void GatherBuilder::Receive(const ConstMetric& m) {
  const uint32_t seq = seq_++;
  if (m.Desc == nullptr) {
    fail(seq, "collected metric without a descriptor");
    return;
  }
  const Desc& d = *m.Desc;
  if (d.Err()) {
    fail(seq, d.Err()->Text());
    return;
  }
  if (m.LabelValues.size() != d.VariableLabels().size()) {
    // NewConstMetric words the mismatch; only its error is wanted here.
    const auto built = NewConstMetric(d, m.Type, m.Value, m.LabelValues);
    fail(seq, "error collecting metric " + DescString(d) + ": " + built.error().Text());
    return;
  }
  DescInfo& di = descInfo(d);
  if (di.Family == kNone) {
    // The first metric of a name fixes help and kind, even if it fails below.
    di.Family = familyFor(d, m.Type);
    di.HelpOk = families_[di.Family].Help == d.Help();
  }
  Family& fam = families_[di.Family];
  if (!di.HelpOk) {
    fail(seq, fmt::format("collected metric {} {} has help {} but should have {}", fam.Name, metricText(m, &di),
                          utils::Quote(d.Help()), utils::Quote(fam.Help)));
    return;
  }
  if (fam.Type != m.Type) {
    fail(seq, fmt::format("collected metric {} {} {}", fam.Name, metricText(m, &di), kindText(fam.Type)));
    return;
  }
  const uint32_t set = labelSetFor(di, m.LabelValues);
  if (set == kNone) {
    // Checked label by label in name order, so the first fault is the one reported.
    const auto& names = schemas_[di.Schema];
    std::string_view previous;
    for (size_t k = 0; k < names.size(); ++k) {
      const std::string_view name = names[k];
      const std::string_view value = m.LabelValues[di.SortedToDesc[k]];
      std::string what;
      if (name == previous) {
        what = fmt::format("has two or more labels with the same name: {}", name);
      } else if (!validCollectedLabelName(name)) {
        what = fmt::format("has a label with an invalid name: {}", name);
      } else if (!utils::ValidUtf8(value)) {
        what = fmt::format("has a label named {} whose value is not utf8: {}", utils::Quote(name), utils::Quote(value));
      }
      if (!what.empty()) {
        fail(seq, fmt::format("collected metric {} {{ {}}} {}", utils::Quote(fam.Name), metricText(m, &di), what));
        return;
      }
      previous = name;
    }
    return;  // unreachable: labelSetFor refuses only what the loop reports
  }
  fam.Samples.PushBack(Sample{m.Value, set, seq}, blocks_);
}

void GatherBuilder::DiscardSince(uint32_t seq) {
  // Samples arrive in order, so what came after seq is at the end of each family.
  // Label sets made meanwhile stay, unused: the lay-out keeps only used ones.
  for (Family& fam : families_) {
    while (!fam.Samples.Empty() && fam.Samples.Back().Seq >= seq) fam.Samples.PopBack();
  }
  std::erase_if(pending_errors_, [&](const auto& e) { return e.first >= seq; });
}

inline bool GatherBuilder::holds(uint32_t set, const DescInfo& di, std::span<const std::string_view> values) const {
  const LabelSet& ls = sets_[set];
  if (ls.Schema != di.Schema) return false;
  for (size_t k = 0; k < di.SortedToDesc.size(); ++k) {
    const Ref& r = values_[ls.First + k];
    if (std::string_view(arena_.data() + r.Off, r.Len) != values[di.SortedToDesc[k]]) return false;
  }
  return true;
}

uint32_t GatherBuilder::labelSetFor(const DescInfo& di, std::span<const std::string_view> values) {
  if (di.Schema == 0) return 0;
  // A collector sends a row's families one after another with the same label
  // values, and a source that lists a metric series by series often lists the
  // next metric in the same order: the set used last, then the one made after it,
  // settle most lookups without hashing or touching the index. Set 0 holds no
  // labels, so it never matches here.
  if (holds(last_set_, di, values)) return last_set_;
  if (last_set_ + 1 < sets_.size() && holds(last_set_ + 1, di, values)) return ++last_set_;
  const uint32_t set = findOrAddSet(di, values);
  if (set != kNone) last_set_ = set;
  return set;
}

uint32_t GatherBuilder::findOrAddSet(const DescInfo& di, std::span<const std::string_view> values) {
  const auto& names = schemas_[di.Schema];
  const size_t n = names.size();
  uint64_t h = (di.Schema + 1) * 0x9E3779B97F4A7C15ull;
  for (size_t k = 0; k < n; ++k) h = (h ^ std::hash<std::string_view>{}(values[di.SortedToDesc[k]])) * 0x100000001B3ull;
  const auto hash = static_cast<uint32_t>(h ^ (h >> 32));
  if (index_.empty()) index_.assign(1024, Slot{0, kNone});
  size_t mask = index_.size() - 1;
  size_t slot = hash & mask;
  for (; index_[slot].Id != kNone; slot = (slot + 1) & mask) {
    const Slot& s = index_[slot];
    if (s.Hash == hash && holds(s.Id, di, values)) return s.Id;
  }
  std::string_view previous;
  for (size_t k = 0; k < n; ++k) {
    if (names[k] == previous || !validCollectedLabelName(names[k]) || !utils::ValidUtf8(values[di.SortedToDesc[k]])) {
      return kNone;
    }
    previous = names[k];
  }
  const auto first = static_cast<uint32_t>(values_.size());
  for (size_t k = 0; k < n; ++k) {
    const std::string_view v = values[di.SortedToDesc[k]];
    values_.push_back(Ref{arena_.size(), v.size()});
    arena_.append(v);
  }
  const auto id = static_cast<uint32_t>(sets_.size());
  sets_.push_back(LabelSet{di.Schema, first});
  index_[slot] = Slot{hash, id};
  if (++indexed_ * 2 > index_.size()) {
    std::vector<Slot> bigger(index_.size() * 2, Slot{0, kNone});
    mask = bigger.size() - 1;
    for (const Slot& s : index_) {
      if (s.Id == kNone) continue;
      size_t at = s.Hash & mask;
      while (bigger[at].Id != kNone) at = (at + 1) & mask;
      bigger[at] = s;
    }
    index_ = std::move(bigger);
  }
  return id;
}

int GatherBuilder::compareSets(uint32_t a, uint32_t b) const {
  if (a == b) return 0;
  const LabelSet& sa = sets_[a];
  const LabelSet& sb = sets_[b];
  const auto& na = schemas_[sa.Schema];
  const auto& nb = schemas_[sb.Schema];
  if (na.size() != nb.size()) return na.size() < nb.size() ? -1 : 1;
  for (size_t k = 0; k < na.size(); ++k) {
    const Ref& ra = values_[sa.First + k];
    const Ref& rb = values_[sb.First + k];
    const int c =
        std::string_view(arena_.data() + ra.Off, ra.Len).compare(std::string_view(arena_.data() + rb.Off, rb.Len));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (sa.Schema == sb.Schema) return 0;
  // Same values under other label names: not the same series; order them by name.
  for (size_t k = 0; k < na.size(); ++k) {
    const int c = na[k].compare(nb[k]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

bool GatherBuilder::sameSequence(const Family& a, const Family& b) const {
  if (a.Samples.Size() != b.Samples.Size()) return false;
  for (size_t i = 0; i < a.Samples.Size(); ++i) {
    if (a.Samples[i].LabelSet != b.Samples[i].LabelSet) return false;
  }
  return true;
}

uint64_t GatherBuilder::sortPrefix(uint32_t set) const {
  // The first eight bytes of the first value, big-endian and zero-padded, order
  // like the values do; equal keys leave the decision to compareSets.
  const LabelSet& ls = sets_[set];
  if (schemas_[ls.Schema].empty()) return 0;
  const Ref& r = values_[ls.First];
  uint64_t key = 0;
  for (size_t k = 0; k < 8; ++k) {
    key <<= 8;
    if (k < r.Len) key |= static_cast<unsigned char>(arena_[r.Off + k]);
  }
  return key;
}

void GatherBuilder::sortFamily(uint32_t f) {
  Family& fam = families_[f];
  uint64_t hash = 1469598103934665603ull;  // FNV-1a over the label-set sequence
  for (size_t i = 0; i < fam.Samples.Size(); ++i) hash = (hash ^ fam.Samples[i].LabelSet) * 1099511628211ull;
  for (auto [it, end] = order_by_hash_.equal_range(hash); it != end; ++it) {
    if (sameSequence(families_[orders_[it->second].Owner], fam)) {
      fam.Order = it->second;
      return;
    }
  }
  const size_t n = fam.Samples.Size();
  // Sorting compares label values through the arena; a key holding the first
  // value's leading bytes settles most comparisons without going there. It agrees
  // with compareSets only while every sample has the same number of labels, since
  // that number is compared first.
  bool same_count = true;
  const size_t count0 = schemas_[sets_[fam.Samples[0].LabelSet].Schema].size();
  for (size_t i = 0; i < n; ++i) {
    same_count = same_count && schemas_[sets_[fam.Samples[i].LabelSet].Schema].size() == count0;
  }
  struct Key {
    uint64_t Prefix;
    uint32_t Sample;
  };
  std::vector<Key> keys(n);
  for (uint32_t i = 0; i < n; ++i) {
    keys[i] = Key{same_count ? sortPrefix(fam.Samples[i].LabelSet) : 0, i};
  }
  const auto cmp = [&](const Key& a, const Key& b) {
    if (a.Prefix != b.Prefix) return a.Prefix < b.Prefix ? -1 : 1;
    return compareSets(fam.Samples[a.Sample].LabelSet, fam.Samples[b.Sample].LabelSet);
  };
  const auto less = [&](const Key& a, const Key& b) { return cmp(a, b) < 0; };
  // Collectors often send rows already in order; then sorting is one pass.
  if (!std::is_sorted(keys.begin(), keys.end(), less)) std::stable_sort(keys.begin(), keys.end(), less);
  Order order{f, hash, {}, {}, {}};
  order.Kept.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    if (k > 0 && cmp(keys[k - 1], keys[k]) == 0) {
      order.Dups.push_back(keys[k].Sample);  // stable sort: the first received stays
      order.DupOf.push_back(order.Kept.back());
    } else {
      order.Kept.push_back(keys[k].Sample);
    }
  }
  fam.Order = static_cast<uint32_t>(orders_.size());
  order_by_hash_.emplace(hash, fam.Order);
  orders_.push_back(std::move(order));
}

std::unique_ptr<Gathered> GatherBuilder::Finish() {
  // A reply that repeats every row would otherwise cost an error text per sample:
  // the first few duplicates (in received order) are named, the rest counted.
  struct Dup {
    uint32_t Seq, Family, Sample;
  };
  const auto earlier = [](const Dup& a, const Dup& b) { return a.Seq < b.Seq; };
  std::vector<Dup> named;  // a max-heap by seq, at most kNamedDuplicates
  uint64_t dups = 0;
  std::vector<uint32_t> out;  // families to expose
  for (uint32_t f = 0; f < families_.size(); ++f) {
    Family& fam = families_[f];
    if (fam.Samples.Empty()) continue;
    sortFamily(f);
    const Order& order = orders_[fam.Order];
    if (fam.AddRepeats) {
      for (size_t k = 0; k < order.Dups.size(); ++k) {
        fam.Samples[order.DupOf[k]].Value += fam.Samples[order.Dups[k]].Value;
      }
      out.push_back(f);
      continue;
    }
    for (const uint32_t i : order.Dups) {
      ++dups;
      const Dup d{fam.Samples[i].Seq, f, i};
      if (named.size() < kNamedDuplicates) {
        named.push_back(d);
        std::push_heap(named.begin(), named.end(), earlier);
      } else if (d.Seq < named.front().Seq) {
        std::pop_heap(named.begin(), named.end(), earlier);
        named.back() = d;
        std::push_heap(named.begin(), named.end(), earlier);
      }
    }
    out.push_back(f);
  }
  std::sort_heap(named.begin(), named.end(), earlier);
  // Long label values could still make the named ones large: they stop at a budget.
  size_t bytes = 0, listed = 0;
  for (const Dup& d : named) {
    const Family& fam = families_[d.Family];
    std::string text =
        fmt::format("collected metric {} {{ {}}} was collected before with the same name and label values",
                    utils::Quote(fam.Name), sampleText(fam, fam.Samples[d.Sample]));
    if (listed > 0 && bytes + text.size() > kNamedDuplicatesBytes) break;
    bytes += text.size();
    ++listed;
    fail(d.Seq, std::move(text));
  }
  if (dups > listed) {
    // Right after the last one named, as if received with it.
    fail(named[listed - 1].Seq,
         fmt::format("{} more collected metrics were collected before with the same name and label values",
                     dups - listed));
  }
  std::sort(out.begin(), out.end(), [&](uint32_t a, uint32_t b) { return families_[a].Name < families_[b].Name; });
  // Lookup tables are only needed while receiving.
  desc_cache_ = {};
  descs_.clear();
  family_by_name_.clear();
  schema_by_key_.clear();
  order_by_hash_.clear();
  std::unique_ptr<Gathered> g(new Gathered);
  layOut(out, *g);
  std::stable_sort(pending_errors_.begin(), pending_errors_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  g->errors_.reserve(pending_errors_.size());
  for (auto& [seq, err] : pending_errors_) g->errors_.push_back(std::move(err));
  pending_errors_.clear();
  return g;
}

namespace {

constexpr double kBelow2To56 = 72057594037927936.0;
constexpr double kMicro = 1e6;

// Whether v is a whole number from 0 to 2^56 - 1, kept in n (-0 and NaN are not).
inline bool whole(double v, uint64_t& n) {
  if (!(v >= 0 && v < kBelow2To56)) return false;
  n = static_cast<uint64_t>(v);
  return std::bit_cast<uint64_t>(static_cast<double>(n)) == std::bit_cast<uint64_t>(v);
}

// Whether v is exactly n / 10^6 as the decoder computes it, kept in n.
inline bool micros(double v, uint64_t& n) {
  const double scaled = v * kMicro + 0.5;  // rounds; a miss is caught below
  if (!(scaled >= 0 && scaled < kBelow2To56)) return false;
  n = static_cast<uint64_t>(scaled);
  return std::bit_cast<uint64_t>(static_cast<double>(n) / kMicro) == std::bit_cast<uint64_t>(v);
}

}  // namespace

// Packs the values of samples in the order given into v.
void GatherBuilder::pack(Gathered::Values& v, const SampleBlocks& samples, const std::vector<uint32_t>& order) {
  using Kind = Gathered::Values::Kind;
  // Every value of the family decides, duplicates too (they only ever widen).
  const auto most = [&](auto read) -> std::optional<uint64_t> {
    uint64_t m = 0;
    for (size_t i = 0; i < samples.Size(); ++i) {
      uint64_t n;
      if (!read(samples[i].Value, n)) return std::nullopt;
      m = std::max(m, n);
    }
    return m;
  };
  std::optional<uint64_t> largest = most([](double d, uint64_t& n) { return whole(d, n); });
  v.kind_ = Kind::kWhole;
  if (!largest) {
    largest = most([](double d, uint64_t& n) { return micros(d, n); });
    v.kind_ = largest ? Kind::kMicros : Kind::kDouble;
  }
  v.width_ = largest ? std::max<size_t>(1, (std::bit_width(*largest) + 7) / 8) : 8;
  v.mask_ = v.width_ == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * v.width_)) - 1;
  // Each value is stored as eight bytes, the next one overwriting the unused top:
  // the padding at the end takes the last one's.
  v.bytes_.resize(order.size() * v.width_ + 8);
  unsigned char* p = v.bytes_.data();
  const size_t n = order.size();
  for (size_t j = 0; j < n; ++j) {
    // The sort scatters the reads over the whole family; fetching a little ahead
    // hides most of their latency once a family outgrows the caches.
    constexpr size_t kAhead = 16;
    if (j + kAhead < n) __builtin_prefetch(&samples[order[j + kAhead]]);
    const double d = samples[order[j]].Value;
    if (v.kind_ == Kind::kDouble) {
      std::memcpy(p, &d, sizeof d);
    } else {
      uint64_t u = v.kind_ == Kind::kWhole ? static_cast<uint64_t>(d) : static_cast<uint64_t>(d * kMicro + 0.5);
      if constexpr (std::endian::native == std::endian::big) u = __builtin_bswap64(u);
      std::memcpy(p, &u, sizeof u);
    }
    p += v.width_;
  }
}

void GatherBuilder::layOut(const std::vector<uint32_t>& out, Gathered& g) {
  // Samples in sorted order and label sets in the order they are first met, so
  // encoding walks memory front to back instead of hopping through the sort.
  index_ = {};
  indexed_ = 0;
  std::vector<uint32_t> remap(sets_.size(), kNone);
  remap[0] = 0;
  g.sets_.push_back(LabelSet{0, 0});
  g.values_.reserve(values_.size());
  g.arena_.reserve(arena_.size());
  g.families_.reserve(out.size());
  // Families sharing a sort list the same series in the same order, so they share
  // the renumbered sequence too.
  std::vector<uint32_t> column_of(orders_.size(), kNone);
  for (const uint32_t f : out) {
    Family& fam = families_[f];
    const Order& order = orders_[fam.Order];
    uint32_t& column = column_of[fam.Order];
    if (column == kNone) {
      column = static_cast<uint32_t>(g.columns_.size());
      std::vector<uint32_t> ids;
      ids.reserve(order.Kept.size());
      for (const uint32_t i : order.Kept) {
        const uint32_t set = fam.Samples[i].LabelSet;
        uint32_t& to = remap[set];
        if (to == kNone) {
          const LabelSet& ls = sets_[set];
          to = static_cast<uint32_t>(g.sets_.size());
          g.sets_.push_back(LabelSet{ls.Schema, static_cast<uint32_t>(g.values_.size())});
          for (size_t k = 0; k < schemas_[ls.Schema].size(); ++k) {
            const Ref& r = values_[ls.First + k];
            g.values_.push_back(Ref{g.arena_.size(), r.Len});
            g.arena_.append(arena_, r.Off, r.Len);
          }
        }
        ids.push_back(to);
      }
      g.columns_.push_back(std::move(ids));
    }
    Gathered::Family& to = g.families_.emplace_back();
    to.Name = std::move(fam.Name);
    to.Help = std::move(fam.Help);
    to.Type = fam.Type;
    to.Column = column;
    pack(to.Values, fam.Samples, order.Kept);
    fam.Samples = {};
  }
  families_.clear();
  orders_.clear();
  sets_.clear();
  values_.clear();
  arena_.clear();
  g.schemas_ = std::move(schemas_);
}

LabelsView GatherBuilder::labelsOf(uint32_t set) const {
  const LabelSet& ls = sets_[set];
  return LabelsView(schemas_[ls.Schema], values_.data() + ls.First, arena_.data());
}

size_t GatherBuilder::Bytes() const {
  size_t n = sizeof(*this) + arena_.capacity() + values_.capacity() * sizeof(Ref) +
             sets_.capacity() * sizeof(LabelSet) + index_.capacity() * sizeof(Slot) +
             families_.capacity() * sizeof(Family);
  for (const auto& f : families_) n += f.Name.capacity() + f.Help.capacity();
  for (const auto& s : schemas_) {
    for (const auto& name : s) n += sizeof(name) + name.capacity();
  }
  return n;
}

}  // namespace detail

// The sink lives beside the builder, so that a metric's way in is one call.
GatherSink::GatherSink() : b_(std::make_unique<detail::GatherBuilder>()) {}

GatherSink::GatherSink(std::optional<std::chrono::steady_clock::time_point> deadline, GatherGrowth growth)
    : b_(std::make_unique<detail::GatherBuilder>()), deadline_(deadline), growth_(std::move(growth)) {}

GatherSink::~GatherSink() = default;

void GatherSink::Send(const ConstMetric& metric) {
  if (!b_) return;
  b_->Receive(metric);
  if (growth_ && received_++ % kGrowthEvery == 0) growth_(b_->Bytes());
}

uint64_t GatherSink::Mark() const { return b_ ? b_->Received() : 0; }

void GatherSink::DiscardSince(uint64_t mark) {
  if (b_) b_->DiscardSince(static_cast<uint32_t>(mark));
}

std::unique_ptr<Gathered> GatherSink::Finish() {
  if (!b_) return nullptr;
  auto g = b_->Finish();
  b_.reset();
  return g;
}

}  // namespace mailgauge::prom
