#pragma once
// Encoders of the exposition formats, writing family by family in chunks.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prom/compress.hpp"
#include "platform/prom/encode_helpers.hpp"
#include "platform/prom/gather.hpp"
#include "platform/prom/negotiate.hpp"

namespace mailgauge::prom::detail {

constexpr size_t kChunkSize = 64 * 1024;

// Encodes one Gathered into a byte sink, handing it about a chunk at a time, so
// neither a whole family nor the whole body is ever held. The label part of a
// sample is rendered once per label set and copied for every family that carries
// the set: a row's label value is escaped once, not once per column. Not
// thread-safe; lives for one reply and must not outlive g.
class Encoder {
 public:
  Encoder(Format format, const Gathered& g, ByteSink& sink);
  // Borrows the label parts of shared, which must have rendered every set
  // (RenderAllLabels) and outlive this one: workers of one reply then share one
  // copy instead of each rendering its own.
  Encoder(const Encoder& shared, ByteSink& sink);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Encodes family f; false once the sink stopped taking bytes.
  bool Family(size_t f);
  // Encodes samples [begin, end) of family f, with the family's header when begin
  // is 0, so that consecutive ranges give what Family(f) gives. Text and protobuf
  // delimited only.
  bool Range(size_t f, size_t begin, size_t end);
  // Hands on what is still buffered; false once the sink stopped taking bytes.
  bool Flush();
  // Renders the label part of every set now, so that others may borrow them.
  void RenderAllLabels();

 private:
  bool text(size_t f, size_t begin, size_t end);
  bool delimited(size_t f, size_t begin, size_t end);
  bool protoText(size_t f, bool compact);
  // The rendered label part of set, for the encoder's format.
  std::string_view labels(uint32_t set);
  std::string_view renderedPart(uint32_t set) const;
  void renderLabels(const LabelsView& l);
  // At least n writable bytes at the end of the buffer; write, then commit.
  char* room(size_t n);
  void commit(char* end) { len_ = static_cast<size_t>(end - buf_.get()); }
  void append(std::string_view s);
  // Hands the buffer on once it holds a chunk.
  bool spill() { return len_ < kChunkSize ? ok_ : Flush(); }

  const Format format_;
  const Gathered& g_;
  ByteSink& sink_;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t len_ = 0;
  bool ok_ = true;
  std::string rendered_;                // label parts of the sets met so far, back to back
  std::vector<uint32_t> rendered_end_;  // end of set k's part in rendered_
  std::string scratch_;                 // one sample of the protobuf text forms
  const Encoder* shared_ = nullptr;     // whose label parts to read instead
};

// Encodes every family into sink; false once the sink stopped taking bytes.
bool EncodeTo(Format format, const Gathered& g, ByteSink& sink);

// The same, with the encoding on a thread of its own while the calling thread
// hands the pieces to sink, so that encoding overlaps compressing and sending.
// sink sees the same pieces in the same order, and is only used by the caller.
bool EncodeOverlapped(Format format, const Gathered& g, ByteSink& sink);

// The same bytes, in other pieces, encoded by workers threads at once: the
// families are cut into ranges of samples that the workers take in turn, and the
// calling thread hands their output to sink in order, a bounded number of ranges
// ahead. sink is only used by the caller. Text and protobuf delimited; the other
// formats go through EncodeOverlapped.
bool EncodeParallel(Format format, const Gathered& g, ByteSink& sink, unsigned workers = 2);
// The same with threads of helpers, shared with other replies: those it finds
// busy leave their part to the calling thread, so no thread is started. The
// protobuf text formats are encoded by the calling thread alone.
bool EncodeParallel(Format format, const Gathered& g, ByteSink& sink, EncodeHelpers& helpers);

// Encodes every family into one string; for tests and small uses.
std::string EncodeAll(Format format, const Gathered& g);

}  // namespace mailgauge::prom::detail
