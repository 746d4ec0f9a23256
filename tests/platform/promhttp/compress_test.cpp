/*
 * Pushes bodies through each gzip encoder the build offers and checks that the result inflates to
 * the same bytes, then checks how a sink behaves once its client refuses a write. A test feeds
 * pieces to a sink, which passes compressed chunks to a RecordingWriter that the test reads
 * afterwards. The writer must outlive its sink, and Close must come before the body is inflated,
 * since it completes the stream.
 */
#include "platform/promhttp/compress.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/prom/fake_collector.hpp"
#include "support/gunzip.hpp"
#include "support/recording_writer.hpp"

namespace mailgauge::promhttp::detail {
namespace {

using mailgauge::testing::RecordingWriter;

const char* encoderName(GzipEncoder e) { return e == GzipEncoder::kIsal ? "isal" : "zlib"; }

// Text much like an exposition: long runs of near-identical lines.
std::string exposition(int rows) {
  std::string s;
  for (int i = 0; i < rows; ++i) {
    // 7919 is prime and divides none of the row counts used here, so each user number comes up
    // once, in shuffled order: with 40000 rows, 0, 7919, 15838 and so on.
    s += "dovecot_user_num_logins{user=\"user" + std::to_string(i * 7919 % rows) + "@example.org\"} " +
         std::to_string(i % 97) + "\n";
  }
  return s;
}

std::string randomBytes(size_t n) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(GzipSink, InflatesToTheSameBody) {
  struct Case {
    const char* name;
    std::string body;
    size_t piece;  // bytes per Write
  };
  const std::string large = exposition(40000);  // about 1.8 MB
  const Case cases[] = {
      {"empty", "", 1},
      {"one_piece", "# HELP m M.\n# TYPE m untyped\nm 1\n", 1 << 20},
      {"many_pieces", large, 64 * 1024},
      {"odd_pieces", large.substr(0, 300000), 4099},
      {"byte_by_byte", large.substr(0, 20000), 1},
      {"whole_at_once", large, large.size()},
      // Stored blocks: the stream grows beyond the body and beyond one output chunk.
      {"incompressible", randomBytes(300000), 100000},
  };
  for (const GzipEncoder e : GzipEncoders()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(encoderName(e)) + " " + c.name);
      RecordingWriter w;
      const auto sink = NewGzipSink(e, w);
      // An empty body skips this loop, and the sink must still produce a valid stream. For
      // odd_pieces, 300000 bytes make 73 pieces of 4099 and a last one of 773, which substr cuts
      // short.
      for (size_t off = 0; off < c.body.size(); off += c.piece) {
        ASSERT_TRUE(sink->Write(std::string_view(c.body).substr(off, c.piece)));
      }
      EXPECT_TRUE(sink->Write(""));
      ASSERT_TRUE(sink->Close());
      const auto got = mailgauge::testing::Gunzip(w.Body());
      ASSERT_TRUE(got.has_value()) << "one whole gzip member, nothing after it";
      EXPECT_TRUE(*got == c.body) << "inflated " << got->size() << " bytes, want " << c.body.size();
    }
  }
}

TEST(GzipSink, TheBuildsFirstEncoderServesGzip) {
  RecordingWriter viaDefault;
  RecordingWriter viaFirst;
  const std::string body = exposition(5000);
  const std::unique_ptr<ByteSink> sinks[] = {NewByteSink(Compression::kGzip, viaDefault),
                                             NewGzipSink(GzipEncoders()[0], viaFirst)};
  for (const auto& sink : sinks) {
    sink->Write(body);
    sink->Close();
  }
  // Compares the compressed bytes themselves, so a different encoder or level behind the default
  // would show.
  EXPECT_EQ(viaDefault.Body(), viaFirst.Body());
}

// A client that goes away mid-reply: the sink stops writing, refuses from then on,
// and frees its buffers when dropped without a trailer (AddressSanitizer's leak
// check sees the rest).
TEST(GzipSink, StopsAtTheFirstRefusedWrite) {
  const std::string body = randomBytes(400000);
  for (const GzipEncoder e : GzipEncoders()) {
    for (const bool close : {false, true}) {
      SCOPED_TRACE(std::string(encoderName(e)) + (close ? " closed" : " dropped"));
      RecordingWriter w(/*refuseAfter=*/2);
      auto sink = NewGzipSink(e, w);
      bool accepted = true;
      // Random bytes hardly shrink, so the output needs a third write before the seven pieces run
      // out.
      for (size_t off = 0; off < body.size() && accepted; off += 64 * 1024) {
        accepted = sink->Write(std::string_view(body).substr(off, 64 * 1024));
      }
      EXPECT_FALSE(accepted);
      EXPECT_FALSE(sink->Write("more"));
      if (close) {
        EXPECT_FALSE(sink->Close());
      }
      // Two accepted writes plus the refused one; the later Write and Close must not add a fourth.
      EXPECT_EQ(w.Writes(), 3u) << "nothing is written after the refused write";
      sink.reset();
    }
  }
}

}  // namespace
}  // namespace mailgauge::promhttp::detail
