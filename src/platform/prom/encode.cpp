#include "platform/prom/encode.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/prom/format.hpp"

namespace mailgauge::prom::detail {
namespace {

// Wire types and field numbers of io.prometheus.client.
constexpr char kFamilyName = (1 << 3) | 2;
constexpr char kFamilyHelp = (2 << 3) | 2;
constexpr char kFamilyType = (3 << 3) | 0;
constexpr char kFamilyMetric = (4 << 3) | 2;
constexpr char kMetricLabel = (1 << 3) | 2;
constexpr char kPairName = (1 << 3) | 2;
constexpr char kPairValue = (2 << 3) | 2;
constexpr char kValueDouble = (1 << 3) | 1;
constexpr size_t kValueMessageSize = 1 + 8;  // tag and fixed64

char valueTag(ValueType t) {
  switch (t) {
    case ValueType::kCounter:
      return (3 << 3) | 2;
    case ValueType::kGauge:
      return (2 << 3) | 2;
    case ValueType::kUntyped:
      break;
  }
  return (5 << 3) | 2;
}

uint64_t protoType(ValueType t) {
  switch (t) {
    case ValueType::kCounter:
      return 0;
    case ValueType::kGauge:
      return 1;
    case ValueType::kUntyped:
      break;
  }
  return 3;
}

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

size_t fieldSize(size_t len) { return 1 + varintSize(len) + len; }

void appendBytesField(std::string& out, char tag, std::string_view s) {
  out += tag;
  appendVarint(out, s.size());
  out.append(s);
}

char* writeVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

char* writeFixedDouble(char* p, double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) {
    *p++ = static_cast<char>(bits & 0xFF);
    bits >>= 8;
  }
  return p;
}

class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::string& s) : s_(s) {}
  bool Write(std::string_view data) override {
    s_.append(data);
    return true;
  }
  bool Close() override { return true; }

 private:
  std::string& s_;
};

// Carries encoded pieces from the encoding thread to the calling one. Bounded to a
// few pieces; once the sink refuses, the encoding side is told to stop.
class Pipe final : public ByteSink {
 public:
  // Encoding side.
  bool Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < kDepth || refused_; });
    if (refused_) return false;
    std::string piece;
    if (!spare_.empty()) {
      piece = std::move(spare_.back());
      spare_.pop_back();
    }
    piece.assign(data);
    queue_.push_back(std::move(piece));
    ready_.notify_one();
    return true;
  }
  bool Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_one();
    return true;
  }

  // Serving side: passes every piece on to sink until the encoding side closed;
  // false once sink refused one.
  bool Drain(ByteSink& sink) {
    for (;;) {
      std::string piece;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return true;
        piece = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      const bool ok = sink.Write(piece);
      std::lock_guard lock(mu_);
      if (!ok) {
        refused_ = true;
        room_.notify_one();
        return false;
      }
      spare_.push_back(std::move(piece));
    }
  }

 private:
  static constexpr size_t kDepth = 4;
  std::mutex mu_;  // guards everything below
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<std::string> queue_;
  std::vector<std::string> spare_;  // emptied pieces, reused to spare allocations
  bool closed_ = false;
  bool refused_ = false;
};

}  // namespace

Encoder::Encoder(Format format, const Gathered& g, ByteSink& sink)
    : format_(format), g_(g), sink_(sink), buf_(new char[kChunkSize + 4096]), cap_(kChunkSize + 4096) {
  rendered_end_.reserve(g.LabelSetCount());
}

Encoder::Encoder(const Encoder& shared, ByteSink& sink)
    : format_(shared.format_),
      g_(shared.g_),
      sink_(sink),
      buf_(new char[kChunkSize + 4096]),
      cap_(kChunkSize + 4096),
      shared_(&shared) {}

void Encoder::RenderAllLabels() {
  if (g_.LabelSetCount() > 0) labels(static_cast<uint32_t>(g_.LabelSetCount() - 1));
  rendered_.shrink_to_fit();
}

bool Encoder::Flush() {
  if (ok_ && len_ > 0) ok_ = sink_.Write({buf_.get(), len_});
  len_ = 0;
  return ok_;
}

char* Encoder::room(size_t n) {
  if (cap_ - len_ < n) {
    // Only a sample larger than the slack gets here (very long label values).
    const size_t cap = std::max(cap_ * 2, len_ + n);
    std::unique_ptr<char[]> bigger(new char[cap]);
    std::memcpy(bigger.get(), buf_.get(), len_);
    buf_ = std::move(bigger);
    cap_ = cap;
  }
  return buf_.get() + len_;
}

void Encoder::append(std::string_view s) {
  char* p = room(s.size());
  std::memcpy(p, s.data(), s.size());
  commit(p + s.size());
}

bool Encoder::Family(size_t f) {
  switch (format_) {
    case Format::kProtoDelimited:
      return delimited(f, 0, g_.SampleCount(f));
    case Format::kProtoText:
      return protoText(f, false);
    case Format::kProtoCompact:
      return protoText(f, true);
    case Format::kText:
      break;
  }
  return text(f, 0, g_.SampleCount(f));
}

bool Encoder::Range(size_t f, size_t begin, size_t end) {
  return format_ == Format::kProtoDelimited ? delimited(f, begin, end) : text(f, begin, end);
}

std::string_view Encoder::labels(uint32_t set) {
  if (shared_ != nullptr) return shared_->renderedPart(set);
  while (rendered_end_.size() <= set) {
    renderLabels(g_.LabelsOfSet(static_cast<uint32_t>(rendered_end_.size())));
    rendered_end_.push_back(static_cast<uint32_t>(rendered_.size()));
  }
  return renderedPart(set);
}

std::string_view Encoder::renderedPart(uint32_t set) const {
  const uint32_t begin = set == 0 ? 0 : rendered_end_[set - 1];
  return std::string_view(rendered_).substr(begin, rendered_end_[set] - begin);
}

void Encoder::renderLabels(const LabelsView& l) {
  std::string& b = rendered_;
  if (format_ == Format::kProtoDelimited) {
    for (size_t k = 0; k < l.size(); ++k) {
      b += kMetricLabel;
      appendVarint(b, fieldSize(l.Name(k).size()) + fieldSize(l.Value(k).size()));
      appendBytesField(b, kPairName, l.Name(k));
      appendBytesField(b, kPairValue, l.Value(k));
    }
    return;
  }
  // The text format; the protobuf text forms render their samples whole.
  if (l.size() == 0) return;
  b += '{';
  for (size_t k = 0; k < l.size(); ++k) {
    if (k) b += ',';
    b += l.Name(k);
    b += "=\"";
    AppendEscapedLabelValue(b, l.Value(k));
    b += '"';
  }
  b += '}';
}

bool Encoder::text(size_t f, size_t begin, size_t end) {
  const std::string_view name = g_.Name(f);
  if (begin == 0) {
    std::string& h = scratch_;
    h.clear();
    h += "# HELP ";
    h += name;
    h += ' ';
    AppendEscapedHelp(h, g_.Help(f));
    h += "\n# TYPE ";
    h += name;
    h += ' ';
    h += TextTypeName(g_.Type(f));
    h += '\n';
    append(h);
  }
  for (size_t i = begin; i < end; ++i) {
    const std::string_view l = labels(g_.LabelSetOf(f, i));
    char* p = room(name.size() + l.size() + kMaxFloatText + 2);
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    std::memcpy(p, l.data(), l.size());
    p += l.size();
    *p++ = ' ';
    p = WriteSampleValue(p, g_.Value(f, i));
    *p++ = '\n';
    commit(p);
    if (!spill()) return false;
  }
  return spill();
}

bool Encoder::delimited(size_t f, size_t begin, size_t end) {
  if (begin == 0) {
    // The length prefix comes first, so the family's size is worked out before
    // any of it is written.
    const size_t n = g_.SampleCount(f);
    size_t size = fieldSize(g_.Name(f).size()) + fieldSize(g_.Help(f).size()) + 1 + varintSize(protoType(g_.Type(f)));
    for (size_t i = 0; i < n; ++i) size += fieldSize(labels(g_.LabelSetOf(f, i)).size() + fieldSize(kValueMessageSize));
    std::string& h = scratch_;
    h.clear();
    appendVarint(h, size);
    appendBytesField(h, kFamilyName, g_.Name(f));
    appendBytesField(h, kFamilyHelp, g_.Help(f));
    h += kFamilyType;
    appendVarint(h, protoType(g_.Type(f)));
    append(h);
  }
  const char tag = valueTag(g_.Type(f));
  for (size_t i = begin; i < end; ++i) {
    const std::string_view l = labels(g_.LabelSetOf(f, i));
    const size_t metric_size = l.size() + fieldSize(kValueMessageSize);
    char* p = room(1 + 10 + metric_size);
    *p++ = kFamilyMetric;
    p = writeVarint(p, metric_size);
    std::memcpy(p, l.data(), l.size());
    p += l.size();
    *p++ = tag;
    *p++ = static_cast<char>(kValueMessageSize);
    *p++ = kValueDouble;
    p = writeFixedDouble(p, g_.Value(f, i));
    commit(p);
    if (!spill()) return false;
  }
  return spill();
}

bool Encoder::protoText(size_t f, bool compact) {
  std::string& b = scratch_;
  b.clear();
  // One layout for both forms: only separators and indentation differ.
  const std::string_view sep = compact ? " " : "\n";
  const std::string_view colon = compact ? ":" : ": ";
  const auto indent = [&](int level) {
    if (!compact) b.append(static_cast<size_t>(level) * 2, ' ');
  };
  b += "name";
  b += colon;
  AppendProtoTextString(b, g_.Name(f));
  b += sep;
  b += "help";
  b += colon;
  AppendProtoTextString(b, g_.Help(f));
  b += sep;
  b += "type";
  b += colon;
  b += ProtoTypeName(g_.Type(f));
  append(b);
  // The message field that holds the value is named as the text format names the type.
  const std::string_view field = TextTypeName(g_.Type(f));
  const size_t n = g_.SampleCount(f);
  for (size_t i = 0; i < n; ++i) {
    b.clear();
    b += sep;
    b += "metric";
    b += colon;
    b += '{';
    const LabelsView l = g_.Labels(f, i);
    for (size_t k = 0; k < l.size(); ++k) {
      if (!compact) b += '\n';
      indent(1);
      b += "label";
      b += colon;
      b += '{';
      if (!compact) b += '\n';
      indent(2);
      b += "name";
      b += colon;
      AppendProtoTextString(b, l.Name(k));
      b += sep;
      indent(2);
      b += "value";
      b += colon;
      AppendProtoTextString(b, l.Value(k));
      if (!compact) b += '\n';
      indent(1);
      b += '}';
      if (compact) b += ' ';
    }
    if (!compact) b += '\n';
    indent(1);
    b += field;
    b += colon;
    b += '{';
    if (!compact) b += '\n';
    indent(2);
    b += "value";
    b += colon;
    AppendProtoTextFloat(b, g_.Value(f, i));
    if (!compact) b += '\n';
    indent(1);
    b += '}';
    if (!compact) b += '\n';
    b += '}';
    append(b);
    if (!spill()) return false;
  }
  append(compact ? "\n" : "\n\n");
  return spill();
}

bool EncodeTo(Format format, const Gathered& g, ByteSink& sink) {
  Encoder out(format, g, sink);
  for (size_t f = 0; f < g.FamilyCount(); ++f) {
    if (!out.Family(f)) return false;
  }
  return out.Flush();
}

bool EncodeOverlapped(Format format, const Gathered& g, ByteSink& sink) {
  Pipe pipe;
  std::thread encoder([&] {
    EncodeTo(format, g, pipe);
    pipe.Close();
  });
  const bool delivered = pipe.Drain(sink);
  encoder.join();
  return delivered;
}

namespace {

// Hands the ranges of EncodeParallel from its helpers to the calling thread in
// order. Range u goes through slot u % kSlots, and a helper takes a range only
// when its slot is free, so at most kSlots ranges are held at once, whatever the
// speed of the client, and a helper never waits for the client: it leaves when
// no range can be taken, and the calling thread encodes what nobody took.
class Ranges {
 public:
  struct Range {
    uint32_t Family;
    uint32_t Begin;
    uint32_t End;
  };

  // Samples per range: about 64 KiB of text.
  static constexpr size_t kSamples = 1024;

  explicit Ranges(const Gathered& g) {
    for (size_t f = 0; f < g.FamilyCount(); ++f) {
      const size_t n = g.SampleCount(f);
      for (size_t b = 0; b < n; b += kSamples) {
        ranges_.push_back(Range{static_cast<uint32_t>(f), static_cast<uint32_t>(b),
                                static_cast<uint32_t>(std::min(n, b + kSamples))});
      }
    }
  }

  // Helper side: the next range to encode, or none once all are taken, the
  // slots are full or the reply was given up.
  std::optional<std::pair<size_t, Range>> Take() {
    const std::lock_guard lock(mu_);
    if (!takeable()) return std::nullopt;
    const size_t u = next_++;
    return std::pair{u, ranges_[u]};
  }
  // Helper side: puts range u's bytes in its slot (free since Take) and takes the
  // slot's spent buffer in exchange.
  void Put(size_t u, std::string& bytes) {
    const std::lock_guard lock(mu_);
    Slot& slot = slots_[u % kSlots];
    slot.Bytes.swap(bytes);
    slot.Ready = true;
    ready_.notify_all();
  }
  // Helper side: the helper leaves.
  void Left() {
    const std::lock_guard lock(mu_);
    --helpers_;
    ready_.notify_all();
  }

  // Calling side: every range's bytes to sink in order, encoding with own the
  // ranges no helper took; offer(n) is asked to start up to n more helpers
  // whenever ranges can be taken, and returns how many it started. Returns once
  // no helper is left; false once sink refused.
  bool Drain(Encoder& own, std::string& own_bytes, ByteSink& sink, const std::function<size_t(size_t)>& offer,
             size_t helpers) {
    std::string piece;
    bool delivered = true;
    for (size_t u = 0; u < ranges_.size() && delivered; ++u) {
      invite(offer, helpers);
      Slot& slot = slots_[u % kSlots];
      bool mine = false;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return slot.Ready || next_ == u; });
        if (slot.Ready) {
          piece.swap(slot.Bytes);
          slot.Ready = false;
        } else {
          mine = true;
          ++next_;
        }
      }
      if (mine) {
        const Range& r = ranges_[u];
        own.Range(r.Family, r.Begin, r.End);
        own.Flush();
        piece.swap(own_bytes);
      }
      {
        const std::lock_guard lock(mu_);
        drained_ = u + 1;
      }
      if (!piece.empty() && !sink.Write(piece)) delivered = false;
      piece.clear();
      own_bytes.clear();
    }
    std::unique_lock lock(mu_);
    stopped_ = true;
    ready_.wait(lock, [&] { return helpers_ == 0; });
    return delivered;
  }

 private:
  static constexpr size_t kSlots = 8;
  struct Slot {
    std::string Bytes;
    bool Ready = false;
  };

  bool takeable() const { return !stopped_ && next_ < ranges_.size() && next_ < drained_ + kSlots; }
  // Starts helpers while ranges can be taken, up to helpers at once.
  void invite(const std::function<size_t(size_t)>& offer, size_t helpers) {
    size_t want;
    {
      const std::lock_guard lock(mu_);
      if (!takeable() || helpers_ >= helpers) return;
      want = helpers - helpers_;
      helpers_ += want;  // counted before they start, so that none is waited for twice
    }
    const size_t started = offer(want);
    if (started < want) {
      const std::lock_guard lock(mu_);
      helpers_ -= want - started;
    }
  }

  std::vector<Range> ranges_;  // immutable once built
  std::mutex mu_;              // guards everything below
  std::condition_variable ready_;
  std::array<Slot, kSlots> slots_{};
  size_t next_ = 0;     // the next range to take
  size_t drained_ = 0;  // ranges handed to the sink
  size_t helpers_ = 0;  // helpers started and not yet left
  bool stopped_ = false;
};

// EncodeParallel with start(task) running a helper; start returns false when it could not.
bool encodeInRanges(Format format, const Gathered& g, ByteSink& sink, size_t helpers,
                    const std::function<bool(std::function<void()>)>& start) {
  Ranges ranges(g);
  // The helpers share one rendering of the label sets: half the memory a slow
  // client keeps, and each set is rendered once instead of once per helper.
  std::string none;
  StringSink nowhere(none);
  Encoder labels(format, g, nowhere);
  labels.RenderAllLabels();
  const auto help = [&] {
    std::string bytes;
    StringSink out(bytes);
    Encoder enc(labels, out);
    while (const auto next = ranges.Take()) {
      const auto& [u, r] = *next;
      enc.Range(r.Family, r.Begin, r.End);
      enc.Flush();
      ranges.Put(u, bytes);
      bytes.clear();
    }
    ranges.Left();
  };
  const auto offer = [&](size_t n) {
    size_t started = 0;
    while (started < n && start(help)) ++started;
    return started;
  };
  std::string own_bytes;
  StringSink own_out(own_bytes);
  Encoder own(labels, own_out);
  return ranges.Drain(own, own_bytes, sink, offer, helpers);
}

}  // namespace

bool EncodeParallel(Format format, const Gathered& g, ByteSink& sink, unsigned workers) {
  if (format != Format::kText && format != Format::kProtoDelimited) return EncodeOverlapped(format, g, sink);
  EncodeHelpers own(std::max(1u, workers));
  return encodeInRanges(format, g, sink, own.Size(), [&](std::function<void()> task) { return own.TryRun(task); });
}

bool EncodeParallel(Format format, const Gathered& g, ByteSink& sink, EncodeHelpers& helpers) {
  // The other formats are for people reading along, not for large replies.
  if (format != Format::kText && format != Format::kProtoDelimited) return EncodeTo(format, g, sink);
  return encodeInRanges(format, g, sink, helpers.Size(),
                        [&](std::function<void()> task) { return helpers.TryRun(std::move(task)); });
}

std::string EncodeAll(Format format, const Gathered& g) {
  std::string s;
  StringSink sink(s);
  EncodeTo(format, g, sink);
  return s;
}

}  // namespace mailgauge::prom::detail
