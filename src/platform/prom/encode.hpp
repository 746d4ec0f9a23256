#pragma once
// Encoders of the exposition formats, writing family by family in chunks.

#include <string>

#include "platform/prom/compress.hpp"
#include "platform/prom/gather.hpp"
#include "platform/prom/negotiate.hpp"

namespace mailgauge::prom::detail {

constexpr size_t kChunkSize = 64 * 1024;

// Collects encoded bytes and hands them to the sink about a chunk at a time, so
// neither a whole family nor the whole body is ever held. Not thread-safe.
class ChunkBuffer {
 public:
  explicit ChunkBuffer(ByteSink& sink) : sink_(sink) { buf_.reserve(kChunkSize + 4096); }
  std::string& Buf() { return buf_; }
  // Hands the buffer on once it holds a chunk; false once the sink refused.
  bool Spill() { return buf_.size() < kChunkSize ? ok_ : Flush(); }
  bool Flush() {
    if (ok_ && !buf_.empty()) ok_ = sink_.Write(buf_);
    buf_.clear();
    return ok_;
  }

 private:
  ByteSink& sink_;
  std::string buf_;
  bool ok_ = true;
};

// Encodes family f of g in the given format; false once the sink stopped taking bytes.
bool EncodeFamily(Format format, const Gathered& g, size_t f, ChunkBuffer& out);

// Encodes every family into one string; for tests and small uses.
std::string EncodeAll(Format format, const Gathered& g);

}  // namespace mailgauge::prom::detail
