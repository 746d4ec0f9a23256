// The gzip encoders of the reply body: whatever the body and however it is cut
// into pieces, zlib's inflate gives back exactly the body from one whole member.
//
// The first input byte sets the piece size; the rest is the body.

#include <optional>
#include <string>

#include "fuzz_check.hpp"
#include "platform/promhttp/compress.hpp"
#include "support/gunzip.hpp"
#include "support/recording_writer.hpp"

namespace {

namespace promhttp = mailgauge::promhttp;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // 1 to 256 bytes, or one piece for the whole body.
  const size_t piece = data[0] == 0 ? SIZE_MAX : data[0];
  const std::string_view body = mailgauge::fuzz::Text(data + 1, size - 1);
  for (const auto e : promhttp::detail::GzipEncoders()) {
    mailgauge::testing::RecordingWriter w;
    auto sink = promhttp::detail::NewGzipSink(e, w);
    for (size_t off = 0; off < body.size(); off += piece) {
      FUZZ_CHECK(sink->Write(body.substr(off, piece)), "write refused at {} of {}", off, body.size());
    }
    FUZZ_CHECK(sink->Close(), "close refused after {} bytes", body.size());
    const auto back = mailgauge::testing::Gunzip(w.Body());
    FUZZ_CHECK(back.has_value(), "encoder {}: not one whole gzip member ({} bytes)", static_cast<int>(e),
               w.Body().size());
    FUZZ_CHECK(*back == body, "encoder {}: inflated {} bytes, want {}", static_cast<int>(e), back->size(), body.size());
  }
  return 0;
}
