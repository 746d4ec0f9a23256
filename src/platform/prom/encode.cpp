#include "platform/prom/encode.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace mailgauge::prom::detail {
namespace {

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

}  // namespace

Encoder::Encoder(const FormatWriter& writer, const Gathered& g, ByteSink& sink)
    : writer_(writer), g_(g), sink_(sink), buf_(new char[kChunkSize + 4096]), cap_(kChunkSize + 4096) {
  rendered_end_.reserve(g.LabelSetCount());
}

Encoder::Encoder(const Encoder& shared, ByteSink& sink)
    : writer_(shared.writer_),
      g_(shared.g_),
      sink_(sink),
      buf_(new char[kChunkSize + 4096]),
      cap_(kChunkSize + 4096),
      shared_(&shared) {}

bool Encoder::Family(size_t f) { return writer_.Write(*this, g_, f, 0, g_.SampleCount(f)); }

bool Encoder::Range(size_t f, size_t begin, size_t end) { return writer_.Write(*this, g_, f, begin, end); }

void Encoder::RenderAllLabels() {
  if (g_.LabelSetCount() > 0) LabelPart(static_cast<uint32_t>(g_.LabelSetCount() - 1));
  rendered_.shrink_to_fit();
}

bool Encoder::Flush() {
  if (ok_ && len_ > 0) ok_ = sink_.Write({buf_.get(), len_});
  len_ = 0;
  return ok_;
}

char* Encoder::grow(size_t n) {
  // Only a sample larger than the slack gets here (very long label values).
  const size_t cap = std::max(cap_ * 2, len_ + n);
  std::unique_ptr<char[]> bigger(new char[cap]);
  std::memcpy(bigger.get(), buf_.get(), len_);
  buf_ = std::move(bigger);
  cap_ = cap;
  return buf_.get() + len_;
}

void Encoder::renderUpTo(uint32_t set) {
  while (rendered_end_.size() <= set) {
    writer_.RenderLabels(rendered_, g_.LabelsOfSet(static_cast<uint32_t>(rendered_end_.size())));
    rendered_end_.push_back(static_cast<uint32_t>(rendered_.size()));
  }
}

bool EncodeTo(const FormatWriter& writer, const Gathered& g, ByteSink& sink) {
  Encoder out(writer, g, sink);
  for (size_t f = 0; f < g.FamilyCount(); ++f) {
    if (!out.Family(f)) return false;
  }
  return out.Flush();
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
bool encodeInRanges(const FormatWriter& writer, const Gathered& g, ByteSink& sink, size_t helpers,
                    const std::function<bool(std::function<void()>)>& start) {
  Ranges ranges(g);
  // The helpers share one rendering of the label sets: half the memory a slow
  // client keeps, and each set is rendered once instead of once per helper.
  std::string none;
  StringSink nowhere(none);
  Encoder labels(writer, g, nowhere);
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

bool EncodeParallel(const FormatWriter& writer, const Gathered& g, ByteSink& sink, EncodeHelpers& helpers) {
  return encodeInRanges(writer, g, sink, helpers.Size(),
                        [&](std::function<void()> task) { return helpers.TryRun(std::move(task)); });
}

bool EncodeParallel(const FormatWriter& writer, const Gathered& g, ByteSink& sink, unsigned workers) {
  EncodeHelpers own(std::max(1u, workers));
  return EncodeParallel(writer, g, sink, own);
}

std::string EncodeAll(const FormatWriter& writer, const Gathered& g) {
  std::string s;
  StringSink sink(s);
  EncodeTo(writer, g, sink);
  return s;
}

}  // namespace mailgauge::prom::detail
