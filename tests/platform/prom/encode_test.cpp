/*
 * Checks that gathered metrics are encoded to the same bytes however the work is divided: as a
 * whole, in ranges of samples, or by several workers. The rows helper fills a fake collector and
 * gathers it through a Registry, and the encoders write the result to a PieceSink. That sink
 * records each piece and can refuse from a chosen one on, which shows where encoding stops.
 * EncodeAll serves as the reference for the bytes, and one test pins its text output literally.
 */
#include "platform/prom/encode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/prom/delimited_writer.hpp"
#include "platform/prom/fake_collector.hpp"
#include "platform/prom/proto_text_writer.hpp"
#include "platform/prom/text_writer.hpp"
#include "platform/prom/registry.hpp"

namespace mailgauge::prom::detail {
namespace {

using testing::FakeCollector;
using testing::MakeDesc;

// Keeps every piece it is given; refuses from piece number refuseAt on.
class PieceSink final : public ByteSink {
 public:
  // The default is a count no test can reach, so such a sink accepts everything.
  explicit PieceSink(size_t refuseAt = SIZE_MAX) : refuse_at_(refuseAt) {}
  bool Write(std::string_view data) override {
    // A refused piece is not stored, so the count stays put and every later write is refused too.
    if (pieces.size() >= refuse_at_) return false;
    pieces.emplace_back(data);
    return true;
  }
  bool Close() override { return true; }
  std::string Joined() const {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
  }
  std::vector<std::string> pieces;

 private:
  size_t refuse_at_;
};

struct NamedWriter {
  const char* Name;
  const FormatWriter& Writer;
};
const NamedWriter kWriters[] = {{"text", TextWriter()},
                                {"delimited", DelimitedWriter()},
                                {"proto text", ProtoTextWriter()},
                                {"compact text", CompactTextWriter()}};

// Rows whose label sets recur across families in other orders, with escapes, so
// that label parts rendered once must land with the right samples.
std::unique_ptr<Gathered> rows(int n) {
  auto c = std::make_shared<FakeCollector>();
  const auto a = MakeDesc("m_a", "A.", {"user"});
  const auto b = MakeDesc("m_b", "B.", {"user"});
  const auto pair = MakeDesc("m_pair", "Pair.", {"zone", "host"});
  for (int i = 0; i < n; ++i) {
    std::string user = "u\"";
    // Multiplying by the prime 7919 shuffles the users without repeating one, as long as n is not
    // a multiple of it. For n = 3 the rows 0, 1, 2 get the users 0, 2, 1, so user 1 holds the
    // value 2.
    user += std::to_string(i * 7919 % n);
    user += "\\@example.org";
    c->Add(a, ValueType::kUntyped, i, {user});
    c->Add(b, ValueType::kCounter, i * 1.25e6, {user});
  }
  // Added backwards and with the labels as zone, host, while the output is sorted by host and has
  // host first. The value is negated as an int, so row 0 gives 0 and not -0.
  for (int i = n - 1; i >= 0; --i) {
    std::string zone = "z", host = "h\n";
    zone += std::to_string(i % 3);
    host += std::to_string(i);
    c->Add(pair, ValueType::kGauge, -i, {zone, host});
  }
  Registry reg;
  EXPECT_TRUE(reg.Register(c).ok());
  auto g = reg.Gather();
  EXPECT_TRUE(g->Errors().empty()) << g->ErrorText();
  return g;
}

TEST(Encode, TextLabelPartsFollowTheirSamples) {
  const auto g = rows(3);
  EXPECT_EQ(EncodeAll(TextWriter(), *g),
            "# HELP m_a A.\n# TYPE m_a untyped\n"
            "m_a{user=\"u\\\"0\\\\@example.org\"} 0\n"
            "m_a{user=\"u\\\"1\\\\@example.org\"} 2\n"
            "m_a{user=\"u\\\"2\\\\@example.org\"} 1\n"
            "# HELP m_b B.\n# TYPE m_b counter\n"
            "m_b{user=\"u\\\"0\\\\@example.org\"} 0\n"
            "m_b{user=\"u\\\"1\\\\@example.org\"} 2.5e+06\n"
            "m_b{user=\"u\\\"2\\\\@example.org\"} 1.25e+06\n"
            "# HELP m_pair Pair.\n# TYPE m_pair gauge\n"
            "m_pair{host=\"h\\n0\",zone=\"z0\"} 0\n"
            "m_pair{host=\"h\\n1\",zone=\"z1\"} -1\n"
            "m_pair{host=\"h\\n2\",zone=\"z2\"} -2\n");
}

// Any cut of a family into ranges gives the bytes of the family whole, in every format.
TEST(Encode, RangesGiveTheWholeFamily) {
  const auto g = rows(5);
  for (const auto& w : kWriters) {
    // With 5 samples a step of 2 gives the ranges 0-2, 2-4 and 4-5, so a short last range is
    // covered too.
    for (const size_t step : {size_t{1}, size_t{2}, size_t{4}}) {
      SCOPED_TRACE(::testing::Message() << w.Name << ", " << step << " samples a range");
      PieceSink sink;
      Encoder out(w.Writer, *g, sink);
      for (size_t f = 0; f < g->FamilyCount(); ++f) {
        const size_t n = g->SampleCount(f);
        for (size_t b = 0; b < n; b += step) ASSERT_TRUE(out.Range(f, b, std::min(n, b + step)));
      }
      // Hands over what the encoder still holds; without it the sink could lack the end of the
      // output.
      ASSERT_TRUE(out.Flush());
      EXPECT_EQ(sink.Joined(), EncodeAll(w.Writer, *g));
    }
  }
}

TEST(Encode, ParallelGivesTheSameBytes) {
  // The counts run from no samples at all to several thousand, with 1023 and 1024 as neighbours,
  // and the worker counts include a single one.
  for (const int n : {0, 3, 1023, 1024, 5000}) {
    const auto g = rows(n);
    for (const auto& w : kWriters) {
      for (const unsigned workers : {1u, 2u, 5u}) {
        SCOPED_TRACE(::testing::Message() << n << " rows, " << w.Name << ", " << workers << " workers");
        PieceSink parallel;
        EXPECT_TRUE(EncodeParallel(w.Writer, *g, parallel, workers));
        EXPECT_EQ(parallel.Joined(), EncodeAll(w.Writer, *g));
      }
    }
  }
}

TEST(Encode, StopsOnceTheSinkRefuses) {
  const auto g = rows(20000);
  for (const auto& w : kWriters) {
    PieceSink all;
    ASSERT_TRUE(EncodeParallel(w.Writer, *g, all));
    // Keeps the four refusal points below distinct and inside the output.
    ASSERT_GT(all.pieces.size(), 20u);
    PieceSink plain;
    // Recorded separately, because the serial encoder may cut the same bytes into other pieces
    // than the parallel one.
    ASSERT_TRUE(EncodeTo(w.Writer, *g, plain));
    for (const size_t refuseAt : {size_t{0}, size_t{1}, size_t{9}, all.pieces.size() - 1}) {
      SCOPED_TRACE(::testing::Message() << w.Name << ", refused at " << refuseAt);
      PieceSink sink(refuseAt);
      EXPECT_FALSE(EncodeParallel(w.Writer, *g, sink));
      // Has to be an assertion: std::equal reads as many pieces from the full run as the sink
      // holds. Together they show that the accepted pieces are exactly the start of the full
      // output, in order, even with several workers.
      ASSERT_EQ(sink.pieces.size(), refuseAt);
      EXPECT_TRUE(std::equal(sink.pieces.begin(), sink.pieces.end(), all.pieces.begin()));
      // A serial run with no more pieces than this would never be refused and would return true.
      if (refuseAt < plain.pieces.size()) {
        PieceSink serial(refuseAt);
        EXPECT_FALSE(EncodeTo(w.Writer, *g, serial));
        ASSERT_EQ(serial.pieces.size(), refuseAt);
        EXPECT_TRUE(std::equal(serial.pieces.begin(), serial.pieces.end(), plain.pieces.begin()));
      }
    }
  }
}

}  // namespace
}  // namespace mailgauge::prom::detail
