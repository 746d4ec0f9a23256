#include "platform/prom/encode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/prom/fake_collector.hpp"
#include "platform/prom/registry.hpp"

namespace mailgauge::prom::detail {
namespace {

using testing::FakeCollector;
using testing::MakeDesc;

// Keeps every piece it is given; refuses from piece number refuseAt on.
class PieceSink final : public ByteSink {
 public:
  explicit PieceSink(size_t refuseAt = SIZE_MAX) : refuse_at_(refuseAt) {}
  bool Write(std::string_view data) override {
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

// Rows whose label sets recur across families in other orders, with escapes, so
// that label parts rendered once must land with the right samples.
std::unique_ptr<Gathered> rows(int n) {
  auto c = std::make_shared<FakeCollector>();
  const auto a = MakeDesc("m_a", "A.", {"user"});
  const auto b = MakeDesc("m_b", "B.", {"user"});
  const auto pair = MakeDesc("m_pair", "Pair.", {"zone", "host"});
  for (int i = 0; i < n; ++i) {
    std::string user = "u\"";
    user += std::to_string(i * 7919 % n);
    user += "\\@example.org";
    c->Add(a, ValueType::kUntyped, i, {user});
    c->Add(b, ValueType::kCounter, i * 1.25e6, {user});
  }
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
  EXPECT_EQ(EncodeAll(Format::kText, *g),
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

TEST(Encode, OverlappedGivesTheSamePieces) {
  for (const int n : {0, 3, 5000}) {
    const auto g = rows(n);
    for (const Format f : {Format::kText, Format::kProtoDelimited, Format::kProtoText, Format::kProtoCompact}) {
      SCOPED_TRACE(::testing::Message() << n << " rows, format " << static_cast<int>(f));
      PieceSink plain, overlapped;
      EXPECT_TRUE(EncodeTo(f, *g, plain));
      EXPECT_TRUE(EncodeOverlapped(f, *g, overlapped));
      EXPECT_EQ(overlapped.pieces, plain.pieces);
      EXPECT_EQ(plain.Joined(), EncodeAll(f, *g));
    }
  }
}

TEST(Encode, OverlappedStopsOnceTheSinkRefuses) {
  const auto g = rows(5000);
  PieceSink all;
  ASSERT_TRUE(EncodeTo(Format::kText, *g, all));
  ASSERT_GT(all.pieces.size(), 8u);
  for (const size_t refuseAt : {size_t{0}, size_t{1}, size_t{7}, all.pieces.size() - 1}) {
    SCOPED_TRACE(refuseAt);
    PieceSink sink(refuseAt);
    EXPECT_FALSE(EncodeOverlapped(Format::kText, *g, sink));
    ASSERT_EQ(sink.pieces.size(), refuseAt);
    EXPECT_TRUE(std::equal(sink.pieces.begin(), sink.pieces.end(), all.pieces.begin()));
  }
}

TEST(Encode, ParallelGivesTheSameBytes) {
  for (const int n : {0, 3, 1023, 1024, 5000}) {
    const auto g = rows(n);
    for (const Format f : {Format::kText, Format::kProtoDelimited, Format::kProtoText, Format::kProtoCompact}) {
      for (const unsigned workers : {1u, 2u, 5u}) {
        SCOPED_TRACE(::testing::Message()
                     << n << " rows, format " << static_cast<int>(f) << ", " << workers << " workers");
        PieceSink parallel;
        EXPECT_TRUE(EncodeParallel(f, *g, parallel, workers));
        EXPECT_EQ(parallel.Joined(), EncodeAll(f, *g));
      }
    }
  }
}

TEST(Encode, ParallelStopsOnceTheSinkRefuses) {
  const auto g = rows(20000);
  for (const Format f : {Format::kText, Format::kProtoDelimited}) {
    PieceSink all;
    ASSERT_TRUE(EncodeParallel(f, *g, all));
    ASSERT_GT(all.pieces.size(), 20u);
    for (const size_t refuseAt : {size_t{0}, size_t{1}, size_t{9}, all.pieces.size() - 1}) {
      SCOPED_TRACE(::testing::Message() << "format " << static_cast<int>(f) << ", refused at " << refuseAt);
      PieceSink sink(refuseAt);
      EXPECT_FALSE(EncodeParallel(f, *g, sink));
      ASSERT_EQ(sink.pieces.size(), refuseAt);
      EXPECT_TRUE(std::equal(sink.pieces.begin(), sink.pieces.end(), all.pieces.begin()));
    }
  }
}

}  // namespace
}  // namespace mailgauge::prom::detail
