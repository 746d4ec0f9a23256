// Parsing of statistics replies, fed from memory.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/metrics/old_stats.hpp"
#include "support/recording_sink.hpp"

namespace mailgauge::metrics {
namespace {

using mailgauge::testing::RecordingSink;
using mailgauge::testing::Sample;

using Lines = std::vector<std::string>;

struct Outcome {
  std::string err;  // empty: success
  Lines sent;
};

// Runs one reply through a fresh collector and returns the error text together with the samples in
// compact form. Samples sent before an error stay in the result, so a failing reply can also be
// checked for what it had already delivered. The compact form leaves out help text and type; a
// test that needs those passes keep, which receives a copy of the whole sink on success and on
// failure alike.
Outcome parse(const std::string& reply, const std::string& scope = "user",
              std::optional<utils::Error> failure = std::nullopt, RecordingSink* keep = nullptr) {
  const OldStatsSource collector(config::DovecotConfig{});
  StringSource src(reply, 5, std::move(failure));  // small chunks: lines span reads
  RecordingSink sink;
  const auto st = collector.collectFromReader(src, scope, sink);
  if (keep) *keep = sink;
  return {st.ok() ? "" : st.error().Text(), sink.Lines()};
}

TEST(OldStatsTest, WorkedExampleSendsExactlyTwoUntypedSamplesInOrder) {
  RecordingSink sink;
  const auto got = parse("user\tnum_logins\tnum_cmds\nalice\t3\t17\n", "user", std::nullopt, &sink);
  EXPECT_EQ(got.err, "");
  ASSERT_EQ(sink.samples.size(), 2u);
  // A name is "dovecot_", the first header field, "_" and the column name, so "user" and
  // "num_logins" give dovecot_user_num_logins.
  const std::string names[] = {"dovecot_user_num_logins", "dovecot_user_num_cmds"};
  const double values[] = {3, 17};
  for (size_t i = 0; i < 2; ++i) {
    const Sample& s = sink.samples[i];
    EXPECT_EQ(s.name, names[i]);
    EXPECT_EQ(s.help, "Help text not provided by this exporter.");
    EXPECT_EQ(s.type, prom::ValueType::kUntyped);
    EXPECT_EQ(s.value, values[i]);
    // The label name is the first header field and the label value is the first field of the row.
    EXPECT_EQ(s.labelNames, Lines{"user"});
    EXPECT_EQ(s.labelValues, Lines{"alice"});
  }
}

struct Case {
  std::string name;
  std::string reply;
  std::string err;
  Lines sent;
};

// Each case must match in both error text and samples sent, since a reply that fails halfway still
// delivers its earlier samples.
void runCases(const std::vector<Case>& cases, const std::string& scope) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse(c.reply, scope);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.sent, c.sent);
  }
}

TEST(OldStatsTest, DetailLayout) {
  const std::string header = "user\ta\tb\n";
  // Expected from the good first row, also in cases where a later row fails, because samples
  // already sent are not taken back.
  const Lines alice = {"dovecot_user_a{user=alice} 1", "dovecot_user_b{user=alice} 2"};
  // Three kinds of empty header differ: no input at all fails to extract columns, a line of white
  // space has no columns, and a lone line end is a success without samples.
  const std::string no_columns = "input does not provide any columns";
  // The field count is checked before any value of the row is sent, so "bob\t1" under two columns
  // yields nothing for bob. A bad value is found later: "bob\t3\tx" has already sent 3 for column
  // a when "x" fails.
  const std::string mismatch = "value count does not match column count";
  runCases(
      {
          {"worked example over crlf",
           "user\tnum_logins\tnum_cmds\r\nalice\t3\t17\r\n",
           "",
           {"dovecot_user_num_logins{user=alice} 3", "dovecot_user_num_cmds{user=alice} 17"}},
          {"header alone", header, "", {}},
          {"ends at the empty line", header + "alice\t1\t2\n\ngarbage\n", "", alice},
          {"ends at a white-space line", header + "alice\t1\t2\n \t\u3000\nbob\tx\n", "", alice},
          {"last row cut before its lf", header + "alice\t1\t2\nbob\t3\t4", "unexpected EOF", alice},
          {"subsystem and label from the header",
           "domain\tn\nexample.com\t5\n",
           "",
           {"dovecot_domain_n{domain=example.com} 5"}},
          {"empty user, twice",
           "user\tn\n\t1\n\t2\n",
           "",
           {"dovecot_user_n{user=empty_user} 1", "dovecot_user_n{user=empty_user} 2"}},
          {"duplicate users are all sent",
           "user\tn\nbob\t1\nbob\t2\n",
           "",
           {"dovecot_user_n{user=bob} 1", "dovecot_user_n{user=bob} 2"}},
          {"label values kept as received", "user\tn\n bob \t1\n", "", {"dovecot_user_n{user= bob } 1"}},
          {"lone empty line of an idle server", "\n", "", {}},
          {"lone crlf", "\r\n", "", {}},
          {"nothing at all", "", "failed to extract columns from input", {}},
          {"header without tab", "user\n", no_columns, {}},
          {"white-space header", " \n", no_columns, {}},
          {"row with too few fields", header + "alice\t1\t2\nbob\t1\n", mismatch, alice},
          {"row with too many fields", header + "alice\t1\t2\nbob\t1\t2\t3\n", mismatch, alice},
          {"bad value keeps what came before",
           header + "alice\t1\t2\nbob\t3\tx\n",
           R"(failed to parse value: strconv.ParseFloat: parsing "x": invalid syntax)",
           {alice[0], alice[1], "dovecot_user_a{user=bob} 3"}},
          {"trailing tab is an empty value",
           "user\ta\tb\nalice\t3\t\n",
           R"(failed to parse value: strconv.ParseFloat: parsing "": invalid syntax)",
           {"dovecot_user_a{user=alice} 3"}},
          {"value out of range",
           "user\ta\nalice\t1e400\n",
           R"(failed to parse value: strconv.ParseFloat: parsing "1e400": value out of range)",
           {}},
          {"column that makes no metric name",
           "user\tok\ta-b\nalice\t1\t2\n",
           R"("dovecot_user_a-b" is not a valid metric name)",
           {"dovecot_user_ok{user=alice} 1"}},
          {"empty column name", "user\t\nalice\t1\n", R"("" is not a valid metric name)", {}},
          {"header field 1 no label name",
           "__u\tn\nalice\t1\n",
           R"("__u" is not a valid label name for metric "dovecot___u_n")",
           {}},
          {"row field 1 not utf-8",
           "user\tn\nok\t1\n\xff\t2\n",
           R"(label value "\xff" is not valid UTF-8)",
           {"dovecot_user_n{user=ok} 1"}},
          {"bad names without rows never fail", "user\ta-b\n", "", {}},
      },
      "user");
}

TEST(OldStatsTest, GlobalLayout) {
  const Lines abc = {"dovecot_global_a 1", "dovecot_global_b 2", "dovecot_global_c 3"};
  runCases(
      {
          {"columns and values", "a b c\n1 2 3\nnever read\n", "", abc},
          {"runs of white space", "\t a  b\tc \r\n 1\t2  3\n", "", abc},
          {"stream ends after line 1", "a b c\n", "", {}},
          {"line 2 cut before its lf", "a b\n1 2", "unexpected EOF", {}},
          {"more values than columns", "a b c\n1 2 3 4\n", "value count does not match column count", {}},
          {"nothing at all", "", "failed to extract columns from input", {}},
          {"white-space line 1", "  \n1\n", "input does not provide any columns", {}},
          {"empty line 1", "\n1\n", "", {}},
          {"bad value",
           "a b\n1 x\n",
           R"(failed to parse value: strconv.ParseFloat: parsing "x": invalid syntax)",
           {"dovecot_global_a 1"}},
      },
      "global");
  // The scope is the subsystem only when it is exactly "global".
  EXPECT_EQ(parse("a b\n1 2\n", "Global").err, "input does not provide any columns");
}

// Checks the line limit through the collector, one byte either side of it, for the header and for
// a row.
TEST(OldStatsTest, LongestLinesInHeaderAndRow) {
  const std::string max_column(65535 - 5, 'c');                     // "user\t" + column = 65,535 bytes
  // 65528 zeros and a "1" make 65529 bytes, and "alice\t" adds 6, which gives 65535. The leading
  // zeros fill the line while the value stays 1.
  const std::string max_value = std::string(65535 - 7, '0') + "1";  // "alice\t" + value
  const std::string too_long = "bufio.Scanner: token too long";
  // An overlong header is reported with the general text about extracting columns, while an
  // overlong row passes on the reader's own error and keeps the rows before it.
  runCases(
      {
          {"header of 65535 bytes", "user\t" + max_column + "\n", "", {}},
          {"header of 65536 bytes", "user\t" + max_column + "c\n", "failed to extract columns from input", {}},
          {"row of 65535 bytes", "user\tn\nalice\t" + max_value + "\n", "", {"dovecot_user_n{user=alice} 1"}},
          {"row of 65536 bytes after a good one",
           "user\tn\nbob\t2\nalice\t0" + max_value + "\n",
           too_long,
           {"dovecot_user_n{user=bob} 2"}},
      },
      "user");
}

// A read failure takes the place of the unexpected EOF that the same cut input would give at a
// plain end.
TEST(OldStatsTest, ReadFailureKeepsCompleteRows) {
  const utils::Error reset("read unix @->/s: read: connection reset by peer");
  struct FailCase {
    std::string name, scope, reply, err;
    Lines sent;
  };
  // Before the header is complete the cause is replaced by the general text; after it the read
  // error comes through unchanged. "alice\t2" looks like a full row, but without its lf it may be
  // cut short, so only bob is sent.
  const FailCase cases[] = {
      {"detail before the header", "user", "us", "failed to extract columns from input", {}},
      {"detail after rows", "user", "user\tn\nbob\t1\nalice\t2", reset.Text(), {"dovecot_user_n{user=bob} 1"}},
      {"global at line 2", "global", "a b\n1 2", reset.Text(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse(c.reply, c.scope, reset);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.sent, c.sent);
  }
}

// In these columns the digits after the dot are a whole number of microseconds, not a decimal
// fraction. So 0.7032 is 7032 us, or 0.007032 s, and 1.1000000 is 1 s plus 1000000 us, which makes
// 2.
TEST(OldStatsTest, CpuAndClockColumnsReadAsSecondsAndMicroseconds) {
  for (const std::string scope : {"user", "global"}) {
    SCOPED_TRACE(scope);
    // Both layouts carry the same four values, and user_cpu and num_cmds share the text 0.6, so
    // only the column name can account for their different results.
    const std::string reply = scope == "global" ? "user_cpu num_cmds sys_cpu clock_time\n0.6 0.6 0.7032 1.1000000\n"
                                                : "user\tuser_cpu\tnum_cmds\tsys_cpu\tclock_time\n"
                                                  "a\t0.6\t0.6\t0.7032\t1.1000000\n";
    RecordingSink sink;
    ASSERT_EQ(parse(reply, scope, std::nullopt, &sink).err, "");
    ASSERT_EQ(sink.samples.size(), 4u);
    // EXPECT_EQ compares doubles exactly, so the conversion must give the same double as the
    // literal, with no rounding error left over.
    EXPECT_EQ(sink.samples[0].value, 0.000006);  // user_cpu: 6 us
    EXPECT_EQ(sink.samples[1].value, 0.6);       // any other column: a decimal
    EXPECT_EQ(sink.samples[2].value, 0.007032);
    EXPECT_EQ(sink.samples[3].value, 2.0);
  }
}

}  // namespace
}  // namespace mailgauge::metrics
