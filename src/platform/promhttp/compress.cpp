/*
 * Passes a reply body to the response writer, unchanged or compressed as gzip or zstd. NewByteSink
 * picks the sink; its Write may be called many times, and the compressing sinks hand on output
 * whenever a call of the compressor leaves some in their fixed buffer. Close must follow the last
 * Write, since only it ends the compressed stream. The first failure, of compressor or writer, is
 * remembered: from then on Write and Close return false and send nothing more.
 */
#include "platform/promhttp/compress.hpp"

#include <zlib.h>
#include <zstd.h>
#ifdef MAILGAUGE_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <climits>
#include <vector>

namespace mailgauge::promhttp::detail {
namespace {

// Size of each compressing sink's output buffer, so its memory does not grow with the body. It has
// to fit the 32-bit room counters of zlib and igzip.
constexpr size_t kOutChunk = 64 * 1024;

class IdentitySink final : public ByteSink {
 public:
  explicit IdentitySink(web::ResponseWriter& w) : w_(w) {}
  bool Write(std::string_view data) override {
    // An empty piece never reaches the writer, and after a failed write no other is tried.
    if (ok_ && !data.empty()) ok_ = w_.Write(data).ok();
    return ok_;
  }
  bool Close() override { return ok_; }

 private:
  web::ResponseWriter& w_;
  bool ok_ = true;
};

class ZlibGzipSink final : public ByteSink {
 public:
  explicit ZlibGzipSink(web::ResponseWriter& w) : w_(w), out_(kOutChunk) {
    // windowBits 15 + 16 asks zlib for the gzip wrapper instead of the zlib one.
    ok_ = init_ = deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~ZlibGzipSink() override {
    // This asks init_ and not ok_: a failed write clears ok_, but zlib's state must still be
    // freed.
    if (init_) deflateEnd(&zs_);
  }
  // zlib's internal state points back at its z_stream, so the sink must stay where it was built; a
  // copy would also free that state twice.
  ZlibGzipSink(const ZlibGzipSink&) = delete;
  ZlibGzipSink& operator=(const ZlibGzipSink&) = delete;

  bool Write(std::string_view data) override {
    while (ok_ && !data.empty()) {
      // zlib counts input in an unsigned int, so a longer piece goes in parts: 5 GiB becomes
      // 4294967295 bytes and then 1073741825.
      const size_t n = std::min<size_t>(data.size(), UINT_MAX);
      pump(data.substr(0, n), Z_NO_FLUSH);
      data.remove_prefix(n);
    }
    return ok_;
  }
  bool Close() override {
    // The stream can be finished only once, so a second Close just reports the result of the
    // first.
    if (ok_ && !closed_) pump({}, Z_FINISH);
    closed_ = true;
    return ok_;
  }

 private:
  void pump(std::string_view in, int flush) {
    // The cast only satisfies zlib's non-const pointer; deflate reads the input and does not
    // change it.
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    while (true) {
      zs_.next_out = out_.data();
      zs_.avail_out = static_cast<uInt>(out_.size());
      const int rc = deflate(&zs_, flush);
      // Z_BUF_ERROR is not a failure here: it comes when the call before filled the buffer exactly
      // and nothing is left to do. The buffer then stays empty and the check at the end of the
      // loop returns.
      if (rc == Z_STREAM_ERROR) {
        ok_ = false;
        return;
      }
      const size_t have = out_.size() - zs_.avail_out;
      if (have > 0 && !w_.Write({reinterpret_cast<const char*>(out_.data()), have}).ok()) {
        ok_ = false;
        return;
      }
      // Without a flush, room left in the buffer means that all input was taken; a full buffer may
      // hide more output, so the loop goes round again. When finishing, only Z_STREAM_END says
      // that the gzip trailer is out.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : zs_.avail_out != 0) return;
    }
  }

  web::ResponseWriter& w_;
  std::vector<Bytef> out_;
  // Zeroed because deflateInit2 reads the allocator fields, where null selects zlib's own.
  z_stream zs_{};
  bool init_ = false;
  bool ok_ = false;
  bool closed_ = false;
};

#ifdef MAILGAUGE_HAVE_ISAL
// igzip's stream state holds its own 64 KiB history window, so it lives on the heap
// with the level's hash tables, for as long as the reply does.
class IsalGzipSink final : public ByteSink {
 public:
  explicit IsalGzipSink(web::ResponseWriter& w)
      : w_(w),
        zs_(std::make_unique_for_overwrite<isal_zstream>()),
        level_buf_(std::make_unique_for_overwrite<uint8_t[]>(kLevelBuf)),
        out_(std::make_unique_for_overwrite<uint8_t[]>(kOutChunk)) {
    // Must come first: the stream's memory starts uninitialised, and this call resets the level,
    // buffer and gzip fields set below.
    isal_deflate_init(zs_.get());
    zs_->level = 1;
    zs_->level_buf = level_buf_.get();
    zs_->level_buf_size = kLevelBuf;
    zs_->gzip_flag = IGZIP_GZIP;
  }

  bool Write(std::string_view data) override {
    while (ok_ && !data.empty()) {
      const size_t n = std::min<size_t>(data.size(), UINT32_MAX);
      pump(data.substr(0, n), false);
      data.remove_prefix(n);
    }
    return ok_;
  }
  bool Close() override {
    if (ok_ && !closed_) pump({}, true);
    closed_ = true;
    return ok_;
  }

 private:
  // Room for 16 Ki tokens: measured on a 75 MB exposition, as fast as the default
  // of 64 Ki and no larger a stream, in a third of the memory per reply.
  static constexpr uint32_t kLevelBuf = ISAL_DEF_LVL1_SMALL;

  void pump(std::string_view in, bool last) {
    isal_zstream& zs = *zs_;
    zs.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uint32_t>(in.size());
    // Write cannot know which piece is the last, so only Close sets this, with no input, to bring
    // out the final block and the trailer.
    zs.end_of_stream = last ? 1 : 0;
    zs.flush = NO_FLUSH;
    while (true) {
      zs.next_out = out_.get();
      zs.avail_out = static_cast<uint32_t>(kOutChunk);
      const uint32_t before = zs.avail_in;
      const auto state = zs.internal_state.state;
      if (isal_deflate(&zs) != COMP_OK) {
        ok_ = false;
        return;
      }
      const size_t have = kOutChunk - zs.avail_out;
      if (have > 0 && !w_.Write({reinterpret_cast<const char*>(out_.get()), have}).ok()) {
        ok_ = false;
        return;
      }
      // The last call is over at ZSTATE_END; any other when the input is used up and the buffer
      // was not filled, as a full one may leave output waiting.
      if (last ? zs.internal_state.state == ZSTATE_END : zs.avail_in == 0 && zs.avail_out != 0) return;
      // A call that neither took input, gave output nor moved on would repeat for ever.
      if (have == 0 && zs.avail_in == before && zs.internal_state.state == state) {
        ok_ = false;
        return;
      }
    }
  }

  web::ResponseWriter& w_;
  std::unique_ptr<isal_zstream> zs_;
  std::unique_ptr<uint8_t[]> level_buf_;
  std::unique_ptr<uint8_t[]> out_;
  bool ok_ = true;
  bool closed_ = false;
};

// Order matters: NewByteSink takes the first entry.
constexpr GzipEncoder kGzipEncoders[] = {GzipEncoder::kIsal, GzipEncoder::kZlib};
#else
constexpr GzipEncoder kGzipEncoders[] = {GzipEncoder::kZlib};
#endif

class ZstdSink final : public ByteSink {
 public:
  explicit ZstdSink(web::ResponseWriter& w) : w_(w), cctx_(ZSTD_createCCtx()), out_(kOutChunk) {
    // The null check comes first so that a failed allocation never reaches the parameter calls;
    // the sink then starts out failed.
    ok_ = cctx_ != nullptr && !ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, 1)) &&
          !ZSTD_isError(ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1));
  }
  ~ZstdSink() override { ZSTD_freeCCtx(cctx_); }
  ZstdSink(const ZstdSink&) = delete;
  ZstdSink& operator=(const ZstdSink&) = delete;

  bool Write(std::string_view data) override {
    if (!ok_ || data.empty()) return ok_;
    // The compressor moves in.pos forward as it takes input, and may keep data back in its context
    // until Close.
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (ok_ && in.pos < in.size) step(in, ZSTD_e_continue);
    return ok_;
  }
  bool Close() override {
    if (!ok_ || closed_) return ok_;
    closed_ = true;
    ZSTD_inBuffer in{nullptr, 0, 0};
    // Ending a frame can take several calls when the rest exceeds one buffer; 0 means it is fully
    // flushed. step also returns 0 on an error, which ok_ tells apart.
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
    if (out.pos > 0 && !w_.Write({out_.data(), out.pos}).ok()) ok_ = false;
    return left;
  }

  web::ResponseWriter& w_;
  ZSTD_CCtx* cctx_;
  std::vector<char> out_;
  bool ok_ = false;
  bool closed_ = false;
};

}  // namespace

std::span<const GzipEncoder> GzipEncoders() { return kGzipEncoders; }

std::unique_ptr<ByteSink> NewGzipSink(GzipEncoder e, web::ResponseWriter& writer) {
#ifdef MAILGAUGE_HAVE_ISAL
  if (e == GzipEncoder::kIsal) return std::make_unique<IsalGzipSink>(writer);
#endif
  (void)e;
  // Without ISA-L in the build every gzip sink is zlib's, whatever e says.
  return std::make_unique<ZlibGzipSink>(writer);
}

std::unique_ptr<ByteSink> NewByteSink(Compression c, web::ResponseWriter& writer) {
  switch (c) {
    case Compression::kGzip:
      return NewGzipSink(kGzipEncoders[0], writer);
    case Compression::kZstd:
      return std::make_unique<ZstdSink>(writer);
    case Compression::kIdentity:
      break;
  }
  return std::make_unique<IdentitySink>(writer);
}

}  // namespace mailgauge::promhttp::detail
