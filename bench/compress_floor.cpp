// The compression floor: the time to compress a given body, in one process, with
// the very compressor and level mailgauge's reply uses, fed the same 64 KiB pieces.
//
//   mg_bench_compress BODY_FILE [RUNS] [--compare]
//
// Prints "gzip SECONDS OUT_BYTES" (the reply's own gzip encoder), "gzip_zlib6
// SECONDS OUT_BYTES" (zlib at level 6, the encoder of earlier releases) and "zstd
// SECONDS OUT_BYTES", each the median of RUNS. --compare also times streamed igzip
// at levels 0 to 3 and zlib at level 1, and whole-buffer DEFLATE at level 6 with
// zlib and libdeflate, to choose the level by.

#include <zlib.h>
#ifdef MAILGAUGE_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif
#ifdef MAILGAUGE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/promhttp/compress.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace prom = mailgauge::prom;
namespace promhttp = mailgauge::promhttp;
namespace web = mailgauge::web;

// Takes the client's place at the end of a sink: it drops the compressed bytes and adds up their
// lengths, so that the time measured is the encoder's and not that of writing them out.
class CountingWriter final : public web::ResponseWriter {
 public:
  web::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  mailgauge::utils::Result<size_t> Write(std::string_view data) override {
    bytes += data.size();
    return data.size();
  }
  size_t bytes = 0;

 private:
  web::Headers headers_;
};

// Median seconds of runs calls of fn, which returns the output size.
std::pair<double, size_t> median(int runs, const std::function<size_t()>& fn) {
  std::vector<double> t;
  size_t out = 0;
  // runs must be at least 1, or t stays empty and the index below has nothing to point at; main
  // clamps it. The size kept is the last run's, while the time is the median.
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    out = fn();
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  // With 3 runs this is index 1, the middle one; with 4 it is index 2, the upper of the two middle
  // times.
  return {t[t.size() / 2], out};
}

constexpr size_t kPiece = 64 * 1024;

// Pushes body through sink piece by piece: 150000 bytes go in as 65536, 65536 and 18928. An empty
// body makes no Write at all, only the Close. w must be the writer that sink was built on, or the
// returned count has nothing to do with it.
size_t feed(prom::detail::ByteSink& sink, const CountingWriter& w, std::string_view body) {
  for (size_t off = 0; off < body.size(); off += kPiece) sink.Write(body.substr(off, kPiece));
  sink.Close();
  // Read only after Close, since an encoder may hold back output until the stream is ended.
  return w.bytes;
}

size_t throughSink(promhttp::Compression c, std::string_view body) {
  CountingWriter w;
  return feed(*promhttp::detail::NewByteSink(c, w), w, body);
}

size_t throughGzip(promhttp::detail::GzipEncoder e, std::string_view body) {
  CountingWriter w;
  return feed(*promhttp::detail::NewGzipSink(e, w), w, body);
}

// Streamed zlib at a given level, in the reply's pieces.
size_t zlibStreamed(int level, std::string_view body) {
  z_stream zs{};
  // 15 + 16 asks zlib for its largest window, 32 KiB, with a gzip header and trailer in place of
  // zlib's own; 8 is its default memory level.
  deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::vector<Bytef> out(kPiece);
  size_t total = 0;
  // The <= gives an empty body one round, with no input and last set, which still writes a gzip
  // header and trailer. For 131072 bytes the second piece is already the last, so no empty piece
  // follows.
  for (size_t off = 0; off <= body.size(); off += kPiece) {
    const std::string_view in = off < body.size() ? body.substr(off, kPiece) : std::string_view();
    const bool last = off + kPiece >= body.size();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    int rc;
    // Before the last piece, a filled output buffer means deflate may have more to give, so it is
    // called again until it leaves room. The last piece goes on until Z_STREAM_END, when the
    // trailer is out too.
    do {
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      total += out.size() - zs.avail_out;
    } while (last ? rc != Z_STREAM_END : zs.avail_out == 0);
    if (last) break;
  }
  deflateEnd(&zs);
  return total;
}

#ifdef MAILGAUGE_HAVE_ISAL
// Streamed igzip at a given level with its default level buffer, in the reply's pieces.
size_t isalStreamed(int level, std::string_view body) {
  static constexpr uint32_t kLevelBuf[] = {0, ISAL_DEF_LVL1_DEFAULT, ISAL_DEF_LVL2_DEFAULT, ISAL_DEF_LVL3_DEFAULT};
  auto zs = std::make_unique<isal_zstream>();
  // Init resets the stream's fields to their defaults, so the level, its buffer and the gzip flag
  // have to be set after it.
  isal_deflate_init(zs.get());
  std::vector<uint8_t> levelBuf(kLevelBuf[level]);
  zs->level = static_cast<uint32_t>(level);
  zs->level_buf = levelBuf.empty() ? nullptr : levelBuf.data();
  zs->level_buf_size = kLevelBuf[level];
  zs->gzip_flag = IGZIP_GZIP;
  std::vector<uint8_t> out(kPiece);
  size_t total = 0;
  for (size_t off = 0;; off += kPiece) {
    const std::string_view in = off < body.size() ? body.substr(off, kPiece) : std::string_view();
    const bool last = off + kPiece >= body.size();
    zs->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    zs->avail_in = static_cast<uint32_t>(in.size());
    zs->end_of_stream = last;
    do {
      zs->next_out = out.data();
      zs->avail_out = static_cast<uint32_t>(out.size());
      // 0 is a size no finished gzip stream can have, so it marks a failed run in the printout.
      if (isal_deflate(zs.get()) != COMP_OK) return 0;
      total += out.size() - zs->avail_out;
    } while (last ? zs->internal_state.state != ZSTATE_END : zs->avail_in > 0 || zs->avail_out == 0);
    if (last) break;
  }
  return total;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BODY_FILE [RUNS] [--compare]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  // atoi gives 0 for text that is no number; max then makes it 1, as median needs.
  const int runs = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 3;
  // --compare counts only in third place, after a RUNS value.
  const bool compare = argc >= 4 && std::string_view(argv[3]) == "--compare";

  {
    const auto [secs, out] = median(runs, [&] { return throughSink(promhttp::Compression::kGzip, body); });
    std::printf("gzip %.6f %zu\n", secs, out);
  }
  {
    const auto [secs, out] = median(runs, [&] { return throughGzip(promhttp::detail::GzipEncoder::kZlib, body); });
    std::printf("gzip_zlib6 %.6f %zu\n", secs, out);
  }
  {
    const auto [secs, out] = median(runs, [&] { return throughSink(promhttp::Compression::kZstd, body); });
    std::printf("zstd %.6f %zu\n", secs, out);
  }
  if (!compare) return 0;

#ifdef MAILGAUGE_HAVE_ISAL
  for (int level = 0; level <= 3; ++level) {
    const auto [secs, out] = median(runs, [&] { return isalStreamed(level, body); });
    std::printf("isal-%d-streamed %.6f %zu\n", level, secs, out);
  }
#endif
  for (const int level : {1, 6}) {
    const auto [secs, out] = median(runs, [&] { return zlibStreamed(level, body); });
    std::printf("zlib-%d-streamed %.6f %zu\n", level, secs, out);
  }

  std::vector<unsigned char> dst(compressBound(static_cast<uLong>(body.size())));
  const auto [zt, zout] = median(runs, [&] {
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = dst.data();
    zs.avail_out = static_cast<uInt>(dst.size());
    deflate(&zs, Z_FINISH);
    const size_t n = zs.total_out;
    deflateEnd(&zs);
    return n;
  });
  std::printf("zlib-6-whole %.6f %zu\n", zt, zout);
#ifdef MAILGAUGE_HAVE_LIBDEFLATE
  // Made once, outside the timed call, whereas the zlib runs above include their deflateInit2 in
  // each measurement.
  libdeflate_compressor* ld = libdeflate_alloc_compressor(6);
  const auto [lt, lout] =
      median(runs, [&] { return libdeflate_gzip_compress(ld, body.data(), body.size(), dst.data(), dst.size()); });
  libdeflate_free_compressor(ld);
  std::printf("libdeflate-6-whole %.6f %zu\n", lt, lout);
#endif
  return 0;
}
