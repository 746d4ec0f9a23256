// A row's values read by the collector agree with the value parsers, whichever
// way the collector takes to read them.

#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "internal/metrics/old_stats.hpp"
#include "support/recording_sink.hpp"
#include "internal/metrics/value_parser.hpp"

namespace mailgauge::metrics {
namespace {

using mailgauge::testing::RecordingSink;

TEST(OldStatsValuesTest, RowValuesMatchTheValueParsers) {
  const char* const values[] = {
      "0",
      "007",
      "1",
      "123456789012345",
      "999999999999999",
      "1234567890123456",
      "9007199254740993",
      "99999999999999999999",
      "18446744073709551616",
      "0.6",
      "0.7032",
      "12.1000000",
      "1700086400.123456",
      "+5",
      "-5",
      "1e3",
      "3.456e+07",
      "0x1p3",
      "1_000",
      "inf",
      "",
      "12a",
      "1.2.3",
      "\xc3\xa9",
  };
  const OldStatsSource collector(config::DovecotConfig{});
  for (const char* v : values) {
    SCOPED_TRACE(std::string("value \"") + v + "\"");
    // The same text under a plain column and under one read as seconds and microseconds.
    const std::string reply = std::string("user\tn\tuser_cpu\nalice\t") + v + "\t" + v + "\n\n";
    StringSource src(reply);
    RecordingSink sink;
    const auto st = collector.collectFromReader(src, "user", sink);
    const auto plain = ParseValue(v);
    const auto micros = ParseSecondsMicros(v);
    if (!plain.ok()) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(), "failed to parse value: " + plain.error().Text());
      EXPECT_TRUE(sink.samples.empty());
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().Text();
    ASSERT_EQ(sink.samples.size(), 2u);
    EXPECT_EQ(std::bit_cast<uint64_t>(sink.samples[0].value), std::bit_cast<uint64_t>(*plain));
    EXPECT_EQ(std::bit_cast<uint64_t>(sink.samples[1].value), std::bit_cast<uint64_t>(*micros));
  }
}

}  // namespace
}  // namespace mailgauge::metrics
