// The compression floor: the time to compress a given body, in one process, with
// the very compressor and level mailgauge's reply uses, fed the same 64 KiB pieces.
//
//   mg_bench_compress BODY_FILE [RUNS] [--compare]
//
// Prints "gzip SECONDS OUT_BYTES" and "zstd SECONDS OUT_BYTES", the median of RUNS.
// --compare also times whole-buffer DEFLATE at level 6 with zlib and libdeflate,
// the two implementations Debian offers.

#include <zlib.h>
#ifdef MAILGAUGE_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prom/compress.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace prom = mailgauge::prom;

class CountingWriter final : public prom::ReplyWriter {
 public:
  void SetHeader(std::string_view, std::string_view) override {}
  void WriteHeader(int) override {}
  bool Write(std::string_view data) override {
    bytes += data.size();
    return true;
  }
  size_t bytes = 0;
};

// Median seconds of runs calls of fn, which returns the output size.
std::pair<double, size_t> median(int runs, const std::function<size_t()>& fn) {
  std::vector<double> t;
  size_t out = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    out = fn();
    t.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], out};
}

size_t throughSink(prom::Compression c, std::string_view body) {
  CountingWriter w;
  auto sink = prom::detail::NewByteSink(c, w);
  constexpr size_t kPiece = 64 * 1024;
  for (size_t off = 0; off < body.size(); off += kPiece) sink->Write(body.substr(off, kPiece));
  sink->Close();
  return w.bytes;
}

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
  const int runs = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 3;
  const bool compare = argc >= 4 && std::string_view(argv[3]) == "--compare";

  for (const auto c : {prom::Compression::kGzip, prom::Compression::kZstd}) {
    const auto [secs, out] = median(runs, [&] { return throughSink(c, body); });
    std::printf("%s %.6f %zu\n", std::string(prom::CompressionName(c)).c_str(), secs, out);
  }
  if (!compare) return 0;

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
  libdeflate_compressor* ld = libdeflate_alloc_compressor(6);
  const auto [lt, lout] =
      median(runs, [&] { return libdeflate_gzip_compress(ld, body.data(), body.size(), dst.data(), dst.size()); });
  libdeflate_free_compressor(ld);
  std::printf("libdeflate-6-whole %.6f %zu\n", lt, lout);
#endif
  return 0;
}
