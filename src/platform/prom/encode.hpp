#pragma once
// Encoding a gather into a byte sink, family by family in chunks, through the
// writer of the format asked for.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prom/byte_sink.hpp"
#include "platform/prom/encode_helpers.hpp"
#include "platform/prom/format_writer.hpp"
#include "platform/prom/gather.hpp"

namespace mailgauge::prom::detail {

constexpr size_t kChunkSize = 64 * 1024;

// Encodes one Gathered into a byte sink, handing it about a chunk at a time, so
// neither a whole family nor the whole body is ever held. The label part of a
// sample is rendered once per label set and copied for every family that carries
// the set: a row's label value is escaped once, not once per column. Not
// thread-safe; lives for one reply and must not outlive g or writer.
class Encoder {
 public:
  Encoder(const FormatWriter& writer, const Gathered& g, ByteSink& sink);
  // Borrows the label parts of shared, which must have rendered every set
  // (RenderAllLabels) and outlive this one: workers of one reply then share one
  // copy instead of each rendering its own.
  Encoder(const Encoder& shared, ByteSink& sink);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Encodes family f; false once the sink stopped taking bytes.
  bool Family(size_t f);
  // Encodes samples [begin, end) of family f, with what precedes and follows the
  // family when the range starts or ends it, so that consecutive ranges give
  // what Family(f) gives.
  bool Range(size_t f, size_t begin, size_t end);
  // Hands on what is still buffered; false once the sink stopped taking bytes.
  bool Flush();
  // Renders the label part of every set now, so that others may borrow them.
  void RenderAllLabels();

  // For writers. The label part of set, as the writer rendered it.
  std::string_view LabelPart(uint32_t set) {
    if (shared_ != nullptr) return shared_->renderedPart(set);
    if (set >= rendered_end_.size()) renderUpTo(set);
    return renderedPart(set);
  }
  // At least n writable bytes at the end of the buffer; write, then Commit.
  char* Room(size_t n) { return cap_ - len_ >= n ? buf_.get() + len_ : grow(n); }
  void Commit(char* end) { len_ = static_cast<size_t>(end - buf_.get()); }
  void Append(std::string_view s) {
    char* p = Room(s.size());
    std::memcpy(p, s.data(), s.size());
    Commit(p + s.size());
  }
  // Hands the buffer on once it holds a chunk; false once the sink stopped taking bytes.
  bool Spill() { return len_ < kChunkSize ? ok_ : Flush(); }
  // A string a writer may use for one piece at a time; kept to spare allocations.
  std::string& Scratch() { return scratch_; }

 private:
  std::string_view renderedPart(uint32_t set) const {
    const uint32_t begin = set == 0 ? 0 : rendered_end_[set - 1];
    return std::string_view(rendered_).substr(begin, rendered_end_[set] - begin);
  }
  void renderUpTo(uint32_t set);
  char* grow(size_t n);

  const FormatWriter& writer_;
  const Gathered& g_;
  ByteSink& sink_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t len_ = 0;
  bool ok_ = true;
  std::string rendered_;                // label parts of the sets met so far, back to back
  std::vector<uint32_t> rendered_end_;  // end of set k's part in rendered_
  std::string scratch_;
  const Encoder* shared_ = nullptr;  // whose label parts to read instead
};

// Encodes every family into sink on the calling thread; false once the sink
// stopped taking bytes.
bool EncodeTo(const FormatWriter& writer, const Gathered& g, ByteSink& sink);

// The same bytes, in other pieces, encoded by helpers at once: the families are
// cut into ranges of samples that the helpers take in turn, and the calling
// thread hands their output to sink in order, a bounded number of ranges ahead.
// Helpers it finds busy leave their part to the calling thread, so no thread is
// started. sink is only used by the caller.
bool EncodeParallel(const FormatWriter& writer, const Gathered& g, ByteSink& sink, EncodeHelpers& helpers);
// The same with workers threads of its own.
bool EncodeParallel(const FormatWriter& writer, const Gathered& g, ByteSink& sink, unsigned workers = 2);

// Encodes every family into one string; for tests and small uses.
std::string EncodeAll(const FormatWriter& writer, const Gathered& g);

}  // namespace mailgauge::prom::detail
