/*
 * Passes the body's pieces on to the ReplyWriter, unchanged or as a gzip or zstd stream.
 * NewByteSink picks the sink; the caller then writes its pieces and closes the sink at the end,
 * because the compressors hold back bytes until then. Both compressors fill a 64 KiB buffer and
 * hand on what each call leaves in it. A compressor error or a refused write clears ok_ for good,
 * after which nothing more reaches the writer. The writer is held by reference, so it must outlive
 * the sink.
 */
#include "platform/prom/compress.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace mailgauge::prom::detail {
namespace {

constexpr size_t kOutChunk = 64 * 1024;

class IdentitySink final : public ByteSink {
 public:
  explicit IdentitySink(ReplyWriter& w) : w_(w) {}
  bool Write(std::string_view data) override {
    // An empty piece is not passed on, and after the first refusal the writer is not called again.
    if (ok_ && !data.empty()) ok_ = w_.Write(data);
    return ok_;
  }
  bool Close() override { return ok_; }

 private:
  ReplyWriter& w_;
  bool ok_ = true;
};

class GzipSink final : public ByteSink {
 public:
  explicit GzipSink(ReplyWriter& w) : w_(w), out_(kOutChunk) {
    // windowBits 15 + 16 asks zlib for the gzip wrapper instead of the zlib one.
    ok_ = init_ = deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipSink() override {
    if (init_) deflateEnd(&zs_);
  }
  // zlib's internal state points back at zs_, and a copy would also end the same stream twice.
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  bool Write(std::string_view data) override {
    while (ok_ && !data.empty()) {
      // avail_in is a uInt, so a longer piece goes in several calls; the cast in pump would
      // otherwise cut its length.
      const size_t n = std::min<size_t>(data.size(), UINT_MAX);
      pump(data.substr(0, n), Z_NO_FLUSH);
      data.remove_prefix(n);
    }
    return ok_;
  }
  bool Close() override {
    // With no Write before it this still produces a complete, empty gzip member. closed_ keeps a
    // second Close from finishing again.
    if (ok_ && !closed_) pump({}, Z_FINISH);
    closed_ = true;
    return ok_;
  }

 private:
  void pump(std::string_view in, int flush) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    while (true) {
      zs_.next_out = out_.data();
      zs_.avail_out = static_cast<uInt>(out_.size());
      const int rc = deflate(&zs_, flush);
      if (rc == Z_STREAM_ERROR) {
        ok_ = false;
        return;
      }
      const size_t have = out_.size() - zs_.avail_out;
      if (have > 0 && !w_.Write({reinterpret_cast<const char*>(out_.data()), have})) {
        ok_ = false;
        return;
      }
      // A full buffer may mean that more output is waiting, so deflate is called again. If nothing
      // was waiting, it returns Z_BUF_ERROR and leaves avail_out whole, which ends the loop
      // without counting as a failure. Finishing goes by Z_STREAM_END, which comes once the
      // trailer is out.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_out != 0) return;
    }
  }

  ReplyWriter& w_;
  std::vector<Bytef> out_;
  z_stream zs_{};
  bool init_ = false;
  bool ok_ = false;
  bool closed_ = false;
};

class ZstdSink final : public ByteSink {
 public:
  explicit ZstdSink(ReplyWriter& w) : w_(w), cctx_(ZSTD_createCCtx()), out_(kOutChunk) {
    ok_ = cctx_ != nullptr && !ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 1)) &&
          !ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1));
  }
  // ZSTD_freeCCtx accepts null, so a failed creation needs no test here.
  ~ZstdSink() override { ZSTD_freeCCtx(cctx_); }
  ZstdSink(const ZstdSink&) = delete;
  ZstdSink& operator=(const ZstdSink&) = delete;

  bool Write(std::string_view data) override {
    if (!ok_ || data.empty()) return ok_;
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (ok_ && in.pos < in.size) step(in, ZSTD_e_continue);
    return ok_;
  }
  bool Close() override {
    if (!ok_ || closed_) return ok_;
    closed_ = true;
    ZSTD_inBuffer in{nullptr, 0, 0};
    // What is left may exceed one buffer, so this repeats until zero says the frame and its
    // checksum are out. step also returns zero on an error; ok_ tells the two apart.
    while (ok_ && step(in, ZSTD_e_end) != 0) {
    }
    return ok_;
  }

 private:
  // One call of the compressor; returns what it says is left to flush.
  size_t step(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    const size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
    if (ZSTD_isError(left)) {
      ok_ = false;
      return 0;
    }
    if (out.pos > 0 && !w_.Write({out_.data(), out.pos})) ok_ = false;
    return left;
  }

  ReplyWriter& w_;
  ZSTD_CCtx* cctx_;
  std::vector<char> out_;
  bool ok_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<ByteSink> NewByteSink(Compression c, ReplyWriter& writer) {
  switch (c) {
    case Compression::kGzip:
      return std::make_unique<GzipSink>(writer);
    case Compression::kZstd:
      return std::make_unique<ZstdSink>(writer);
    case Compression::kIdentity:
      break;
  }
  return std::make_unique<IdentitySink>(writer);
}

}  // namespace mailgauge::prom::detail
