// Dovecot's statistics service: the bytes sent, replies fed from memory, and the
// rows that become series.

#include "internal/metrics/stats_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/metrics/dovecot.hpp"
#include "internal/metrics/dump_row.hpp"
#include "internal/metrics/old_stats.hpp"
#include "support/recording_sink.hpp"
#include "platform/prom/gather.hpp"
#include "support/fake_stats_server.hpp"
#include "support/temp_dir.hpp"

namespace mailgauge::metrics {
namespace {

using mailgauge::testing::RecordingSink;

using testing::FakeStatsServer;
using testing::StatsScript;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Prefix of the well-formed replies below. Its newline matters: without it the first row would run
// into the greeting line.
const std::string kGreeting = "VERSION\tstats-reader-server\t2\t0\n";
// A series sent before the collector's: what a failed exchange takes back is its own.
const prom::Desc kBefore("before", "Sent before.", {});

// Gives a configuration for the statistics service with the user scope and no operator metrics
// unless told otherwise. Other fields keep their defaults, so a test that talks to a server still
// has to set Socket.
config::DovecotConfig statsConfig(Lines scopes = {"user"}, std::vector<config::StatsMetricConfig> metrics = {}) {
  config::DovecotConfig c;
  c.Service = "stats";
  c.Scopes = std::move(scopes);
  c.Metrics = std::move(metrics);
  return c;
}

// Holds error and series side by side, because a reply may yield series before the row that makes
// it fail.
struct Outcome {
  std::string err;  // empty: success
  Lines sent;
};

// Ticks of 100 per second, as Linux has them.
Outcome parse(const config::DovecotConfig& config, const std::string& reply) {
  // With 100 ticks per second a utime sum of 147 becomes 1.47 seconds, whatever the machine
  // running the test uses.
  const StatsSource source(config, 100);
  StringSource src(reply, 5);  // small chunks: lines span reads
  RecordingSink sink;
  // The source writes straight into the sink here, so series sent before a failure remain visible.
  // Taking them back is seen one level up, in the tests that go through DovecotCollector.
  const auto st = source.collectFromReader(src, sink);
  return {st.ok() ? "" : st.error().Text(), sink.Lines()};
}

struct Case {
  std::string name;
  std::string rows;  // after the greeting
  std::string err;
  // Compared as a whole list, so the order, the number format and the absence of further series
  // are checked too.
  Lines sent;
};

// Adds the greeting but not the end: the rows of a case must bring their own closing empty line,
// or the reply counts as cut off.
void runCases(const config::DovecotConfig& config, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse(config, kGreeting + c.rows);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.sent, c.sent);
  }
}

TEST(StatsReaderTest, ShippedMetricsGiveTheOldNames) {
  // Rows as the shipped configuration makes them; "under_score" shows that a user
  // name with "_" is split by the metric's name, not at a "_".
  const std::string rows =
      "mailgauge_logins\t4\t900\n"
      "mailgauge_logins_alice@example.com\t3\t700\n"
      "mailgauge_logins_under_score@example.com\t1\t200\n"
      "mailgauge_commands\t30\t5000\n"
      "mailgauge_commands_alice@example.com\t24\t4000\n"
      "mailgauge_commands_under_score@example.com\t6\t1000\n"
      "mailgauge_sessions\t1\t46600\tutime\t1\t147\tstime\t1\t12\tminor_faults\t1\t392\tmajor_faults\t0\t0\n"
      "mailgauge_sessions_alice@example.com\t1\t46600\tutime\t1\t147\tstime\t1\t12\tminor_faults\t1\t392\t"
      "major_faults\t0\t0\n"
      "mailgauge_domain_commands\t30\t5000\n"
      "mailgauge_domain_commands_example.com\t28\t5000\n"
      "mailgauge_domain_commands_\t2\t10\n"
      "mailgauge_global_commands\t30\t5000\n"
      "\n";
  // One login row feeds two series, num_logins and auth_successes. CPU sums are ticks, so 147 and
  // 12 give 1.47 and 0.12, while faults stay plain numbers. The under_score user has no session
  // row and therefore no CPU or fault series, not series of zero.
  const Lines user = {
      "dovecot_user_num_logins{user=alice@example.com} 3",
      "dovecot_user_auth_successes{user=alice@example.com} 3",
      "dovecot_user_num_logins{user=under_score@example.com} 1",
      "dovecot_user_auth_successes{user=under_score@example.com} 1",
      "dovecot_user_num_cmds{user=alice@example.com} 24",
      "dovecot_user_num_cmds{user=under_score@example.com} 6",
      "dovecot_user_user_cpu{user=alice@example.com} 1.47",
      "dovecot_user_sys_cpu{user=alice@example.com} 0.12",
      "dovecot_user_min_faults{user=alice@example.com} 392",
      "dovecot_user_maj_faults{user=alice@example.com} 0",
  };
  // An empty columns list means no filter.
  struct ScopeCase {
    Lines scopes;
    Lines columns;
    Lines sent;
  };
  // The domain and global series come after the user ones because series follow the order of the
  // rows in the reply.
  Lines all = user;
  // The row "mailgauge_domain_commands_" has nothing after its last "_"; that empty name is
  // exported as empty_user.
  for (const auto& l : {"dovecot_domain_num_cmds{domain=example.com} 28",
                        "dovecot_domain_num_cmds{domain=empty_user} 2", "dovecot_global_num_cmds 30"}) {
    all.push_back(l);
  }
  // The reply is the same for all four cases, so what differs is what the source drops by scope
  // and by column. With the columns num_cmds and user_cpu, three of the ten user series remain.
  const ScopeCase cases[] = {
      {{"user"}, {}, user},
      {{"user", "domain", "global"}, {}, all},
      {{"global"}, {}, {"dovecot_global_num_cmds 30"}},
      {{"user"},
       {"num_cmds", "user_cpu"},
       {"dovecot_user_num_cmds{user=alice@example.com} 24", "dovecot_user_num_cmds{user=under_score@example.com} 6",
        "dovecot_user_user_cpu{user=alice@example.com} 1.47"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} / {}", fmt::join(c.scopes, ","), fmt::join(c.columns, ",")));
    auto config = statsConfig(c.scopes);
    config.Columns = c.columns;
    const auto got = parse(config, kGreeting + rows);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.sent, c.sent);
  }
}

// Dovecot names a user who typed no name "", old stats name them empty_user, and a
// user may be called empty_user: one series, the rows' values added exactly (the
// CPU ticks before they become seconds), whichever comes first.
TEST(StatsReaderTest, AnEmptyNameAndEmptyUserAreOneSeries) {
  // The logins put the nameless row first, the sessions put empty_user first, so both orders are
  // covered. Only the nameless session row has stime, which shows that a field missing from one of
  // the merged rows does not spoil the sum.
  const std::string rows =
      "mailgauge_logins\t4\t0\n"
      "mailgauge_logins_\t1\t0\n"
      "mailgauge_logins_alice\t1\t0\n"
      "mailgauge_logins_empty_user\t2\t0\n"
      "mailgauge_sessions\t2\t0\tutime\t2\t3\n"
      "mailgauge_sessions_empty_user\t1\t0\tutime\t1\t1\n"
      "mailgauge_sessions_\t1\t0\tutime\t1\t2\tstime\t1\t1\n"
      "mailgauge_domain_commands\t3\t0\n"
      "mailgauge_domain_commands_\t1\t0\n"
      "mailgauge_domain_commands_empty_user\t2\t0\n"
      "\n";
  const auto got = parse(statsConfig({"user", "domain"}), kGreeting + rows);
  EXPECT_EQ(got.err, "");
  // Logins are 1 + 2 = 3, CPU is 1 + 2 = 3 ticks and so 0.03 seconds. The merged login series
  // stands after alice's although the nameless row came before hers, since its value is not known
  // until both rows are read.
  EXPECT_EQ(got.sent,
            (Lines{"dovecot_user_num_logins{user=alice} 1", "dovecot_user_auth_successes{user=alice} 1",
                   "dovecot_user_num_logins{user=empty_user} 3", "dovecot_user_auth_successes{user=empty_user} 3",
                   "dovecot_user_user_cpu{user=empty_user} 0.03", "dovecot_user_sys_cpu{user=empty_user} 0.01",
                   "dovecot_domain_num_cmds{domain=empty_user} 3"}));
}

// Rows a listed metric's name begins but that are none of its groups: an unlisted
// metric after it, or a group_by deeper in Dovecot than in dovecot.metrics. The
// rows directly under a metric never count more events than its own row.
TEST(StatsReaderTest, RowsThatAreNoneOfAMetricsGroupsAreRefused) {
  // A metric is given as its name, its group_by labels and the fields to export; here one label
  // and no fields.
  const auto config = statsConfig({"user"}, {{"imap", {"user"}, {}}});
  // The placeholder is filled with the count of the metric's own row, 10 or 5 below. It goes
  // through fmt::runtime since this text is not a constant that fmt can check while compiling.
  const std::string why =
      " does not belong to metric \"imap\": with it the rows under the metric count more events than its {}; it "
      "is likely a Dovecot metric missing from dovecot.metrics, or a group_by in dovecot.metrics with fewer fields "
      "than Dovecot's";
  // Rows accepted before the refused one have already reached the sink, so a failing case still
  // lists their series.
  const Lines alice = {"dovecot_imap_total{user=alice} 5", "dovecot_imap_duration_seconds_total{user=alice} 0"};
  Lines alice_bob = alice;
  alice_bob.insert(alice_bob.end(),
                   {"dovecot_imap_total{user=bob} 5", "dovecot_imap_duration_seconds_total{user=bob} 0"});
  // The counts under a metric are added up as rows arrive. In the first case 5 + 5 fills imap's
  // 10, so imap_cmd with 5 more would make 15 and is refused. In the second, alice's 5 already
  // fills the 5, and alice_ok would make 10. In the last, 5 stays below 7, which is allowed.
  runCases(config, {
                       {"an unlisted metric imap_cmd",
                        "imap\t10\t0\nimap_alice\t5\t0\nimap_bob\t5\t0\nimap_cmd\t5\t0\nimap_cmd_alice\t5\t0\n\n",
                        "row \"imap_cmd\"" + fmt::format(fmt::runtime(why), 10), alice_bob},
                       {"Dovecot groups by user and result", "imap\t5\t0\nimap_alice\t5\t0\nimap_alice_ok\t5\t0\n\n",
                        "row \"imap_alice_ok\"" + fmt::format(fmt::runtime(why), 5), alice},
                       {"fewer events under the metric than in it (2.3: events without the field)",
                        "imap\t7\t0\nimap_alice\t5\t0\n\n", "", alice},
                   });
}

// Looks at the type and help text, which the line form used by the other tests does not show.
TEST(StatsReaderTest, ShippedSeriesLookLikeOldStatsOnes) {
  const StatsSource source(statsConfig(), 100);
  const std::string reply = kGreeting + "mailgauge_commands\t1\t1\nmailgauge_commands_bob\t1\t1\n\n";
  StringSource src(reply);
  RecordingSink sink;
  ASSERT_TRUE(source.collectFromReader(src, sink).ok());
  // The bare row is a total and gives no series, so bob's is the single one; the ASSERT guards the
  // reads of samples[0].
  ASSERT_EQ(sink.samples.size(), 1u);
  EXPECT_EQ(sink.samples[0].type, prom::ValueType::kUntyped);
  EXPECT_EQ(sink.samples[0].help, "Help text not provided by this exporter.");
}

TEST(StatsReaderTest, OperatorMetricsAreExportedGenerically) {
  // Three shapes of metric: one label with two fields, no label at all, and three nested labels.
  // Of the fields, lock_wait_usecs is asked for but never sent, and net_in_bytes is sent but not
  // asked for; neither makes a series or an error.
  const auto config = statsConfig({"user"}, {{"imap_cmd", {"user"}, {"net_out_bytes", "lock_wait_usecs"}},
                                             {"auth_ok", {}, {}},
                                             {"passdb", {"user", "result", "cache"}, {}}});
  // Names alone cannot tell a child from a sibling, so counts decide. With users alice and
  // alice_ok, the first passdb_alice_ok uses up alice's count of 1; the second cannot be hers and
  // becomes a user directly under passdb, whose 2 still has room. With zeros the counts say
  // nothing, so x seen a second time under a marks passdb_a_x as a new user. Durations are sums in
  // microseconds: 17319987 gives 17.319987 seconds.
  runCases(
      config,
      {
          {"counts, exact duration seconds, field sums; the top row is the total, not a series",
           "imap_cmd\t3\t17319987\tnet_in_bytes\t3\t0\tnet_out_bytes\t3\t204\n"
           "imap_cmd_alice@example.com\t2\t17319987\tnet_in_bytes\t2\t0\tnet_out_bytes\t2\t136\n"
           "imap_cmd_bob@example.com\t1\t0\tnet_in_bytes\t1\t0\tnet_out_bytes\t1\t68\n\n",
           "",
           {"dovecot_imap_cmd_total{user=alice@example.com} 2",
            "dovecot_imap_cmd_duration_seconds_total{user=alice@example.com} 17.319987",
            "dovecot_imap_cmd_net_out_bytes_total{user=alice@example.com} 136",
            "dovecot_imap_cmd_total{user=bob@example.com} 1",
            "dovecot_imap_cmd_duration_seconds_total{user=bob@example.com} 0",
            "dovecot_imap_cmd_net_out_bytes_total{user=bob@example.com} 68"}},
          {"no group_by: the one row",
           "auth_ok\t2\t686\n\n",
           "",
           {"dovecot_auth_ok_total 2", "dovecot_auth_ok_duration_seconds_total 0.000686"}},
          {"the largest count and a sum of 19 digits",
           "auth_ok\t18446744073709551615\t1234567890123456789\n\n",
           "",
           {"dovecot_auth_ok_total 1.8446744073709552e+19",
            "dovecot_auth_ok_duration_seconds_total 1234567890123.4568"}},
          {"nested levels, 2.4: only the deepest rows, an empty sub-metric keeps its empty label",
           "passdb\t3\t30\n"
           "passdb_bob@example.com\t3\t30\n"
           "passdb_bob@example.com_ok\t1\t10\n"
           "passdb_bob@example.com_ok_\t1\t10\n"
           "passdb_bob@example.com_password_mismatch\t2\t20\n"
           "passdb_bob@example.com_password_mismatch_miss\t2\t20\n\n",
           "",
           {"dovecot_passdb_total{user=bob@example.com,result=ok,cache=} 1",
            "dovecot_passdb_duration_seconds_total{user=bob@example.com,result=ok,cache=} 1e-05",
            "dovecot_passdb_total{user=bob@example.com,result=password_mismatch,cache=miss} 2",
            "dovecot_passdb_duration_seconds_total{user=bob@example.com,result=password_mismatch,cache=miss} 2e-05"}},
          {"nested levels, 2.3: a row whose nesting stopped is a series with empty labels below",
           "passdb\t1\t10\npassdb_alice@example.com\t1\t10\npassdb_alice@example.com_ok\t1\t10\n\n",
           "",
           {"dovecot_passdb_total{user=alice@example.com,result=ok,cache=} 1",
            "dovecot_passdb_duration_seconds_total{user=alice@example.com,result=ok,cache=} 1e-05"}},
          {"a user named like a child of the one before: a full row takes no more children",
           "passdb\t2\t2\n"
           "passdb_alice\t1\t1\npassdb_alice_ok\t1\t1\npassdb_alice_ok_hit\t1\t1\n"
           "passdb_alice_ok\t1\t1\npassdb_alice_ok_fail\t1\t1\npassdb_alice_ok_fail_miss\t1\t1\n\n",
           "",
           {"dovecot_passdb_total{user=alice,result=ok,cache=hit} 1",
            "dovecot_passdb_duration_seconds_total{user=alice,result=ok,cache=hit} 1e-06",
            "dovecot_passdb_total{user=alice_ok,result=fail,cache=miss} 1",
            "dovecot_passdb_duration_seconds_total{user=alice_ok,result=fail,cache=miss} 1e-06"}},
          {"after a reset (all zero), a value seen under a row is no child of it twice",
           "passdb\t0\t0\npassdb_a\t0\t0\npassdb_a_x\t0\t0\npassdb_a_x_y\t0\t0\npassdb_a_x\t0\t0\n"
           "passdb_a_x_z\t0\t0\n\n",
           "",
           {"dovecot_passdb_total{user=a,result=x,cache=y} 0",
            "dovecot_passdb_duration_seconds_total{user=a,result=x,cache=y} 0",
            "dovecot_passdb_total{user=a_x,result=z,cache=} 0",
            "dovecot_passdb_duration_seconds_total{user=a_x,result=z,cache=} 0"}},
      });
}

// Each case checks the exact error text together with the series that had been sent by then,
// reading from memory without the collector.
TEST(StatsReaderTest, BadReplies) {
  const auto config = statsConfig({"user"}, {{"auth_ok", {}, {}}});
  // Ends both errors about a missing VERSION line, as such a reply most likely means that the
  // other service listens on the socket.
  const std::string toOldStats = "; for Dovecot's old statistics socket set dovecot.service: old_stats";
  const Lines bob = {"dovecot_user_num_cmds{user=bob} 1"};
  // A good beginning that yields bob's series. The bad row put after it shows that reading stops
  // there and that the earlier series was already out.
  const std::string head = "mailgauge_commands\t1\t1\nmailgauge_commands_bob\t1\t1\n";
  // Carries the reply whole instead of using Case, because some of these need a wrong greeting or
  // none.
  struct Bad {
    std::string name;
    std::string reply;  // whole, greeting included
    std::string err;
    Lines sent;
  };
  // A row cut in the middle is reported as a reply without its end, not as a row that does not
  // parse. The count 18446744073709551616 is one more than 64 bits can hold. For auth_ok_bob the
  // metric's own row was valid and is sent before the sub-metric row is refused. The name of 70000
  // letters alone passes the limit of 65536 bytes for a line.
  const Bad cases[] = {
      {"closed without a greeting (old stats on a request they do not know)",
       "",
       "no VERSION line: the socket closed without the statistics service's greeting" + toOldStats,
       {}},
      {"an old-stats reply",
       "user\tnum_logins\nalice\t1\n\n",
       "no VERSION line: the reply began with \"user\\tnum_logins\" instead of the statistics service's greeting" +
           toOldStats,
       {}},
      {"another major version",
       "VERSION\tstats-reader-server\t3\t0\n\n",
       "stats-reader version \"3\\t0\" is not 2, the one this exporter speaks",
       {}},
      {"the greeting alone, then the end", kGreeting, "the reply ended before its empty line", {}},
      {"no empty line", kGreeting + head, "the reply ended before its empty line", bob},
      {"last row cut", kGreeting + head + "mailgauge_commands_carol\t1", "the reply ended before its empty line", bob},
      {"a row of two values", kGreeting + head + "mailgauge_commands_x\t1\n\n",
       "row \"mailgauge_commands_x\" does not parse: 2 TAB-separated values, not a name, count and sum followed by "
       "name, count and sum per field",
       bob},
      {"a count that is no number", kGreeting + head + "mailgauge_commands_x\t-1\t1\n\n",
       "row \"mailgauge_commands_x\": count \"-1\" and sum \"1\" are not counts", bob},
      {"a count past 64 bits",
       kGreeting + "auth_ok\t18446744073709551616\t1\n\n",
       "row \"auth_ok\": count \"18446744073709551616\" and sum \"1\" are not counts",
       {}},
      {"a field's sum that is no number",
       kGreeting + "auth_ok\t1\t1\tutime\t1\tx\n\n",
       "row \"auth_ok\": field \"utime\": sum \"x\" is not a count",
       {}},
      {"a sum with a letter after its digits",
       kGreeting + "auth_ok\t1\t12x\n\n",
       "row \"auth_ok\": count \"1\" and sum \"12x\" are not counts",
       {}},
      {"a field's empty sum",
       kGreeting + "auth_ok\t1\t1\tutime\t1\t\n\n",
       "row \"auth_ok\": field \"utime\": sum \"\" is not a count",
       {}},
      {"an empty name", kGreeting + "\t1\t1\n\n", "row with an empty metric name", {}},
      {"a name nothing explains", kGreeting + head + "imap_cmd_bob\t1\t1\n\n",
       "row \"imap_cmd_bob\": no metric of the shipped configuration or of dovecot.metrics explains this name; name "
       "its metric in dovecot.metrics",
       bob},
      {"a sub-metric before its metric",
       kGreeting + "mailgauge_logins_bob\t1\t1\n\n",
       "row \"mailgauge_logins_bob\" came before the row of its metric \"mailgauge_logins\"",
       {}},
      {"sub-metrics of a metric read without group_by",
       kGreeting + "auth_ok\t1\t1\nauth_ok_bob\t1\t1\n\n",
       "row \"auth_ok_bob\": metric \"auth_ok\" is read without group_by, yet Dovecot sent sub-metric rows; set its "
       "group_by in dovecot.metrics",
       {"dovecot_auth_ok_total 1", "dovecot_auth_ok_duration_seconds_total 1e-06"}},
      {"a line past 64 KiB",
       kGreeting + "mailgauge_commands_" + std::string(70000, 'x') + "\t1\t1\n\n",
       "bufio.Scanner: token too long",
       {}},
      {"a label that is not UTF-8",
       kGreeting + "mailgauge_commands\t1\t1\nmailgauge_commands_\xff\t1\t1\n\n",
       "label value \"\\xff\" is not valid UTF-8",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse(config, c.reply);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.sent, c.sent);
  }
}

// Rows are read by a tight pass when laid out as Dovecot writes them, else by the
// general reading: whatever the tight pass reads, the general one reads alike.
TEST(StatsReaderTest, RowsReadAlikeByEitherReading) {
  // In this table a shape that the tight pass takes is also valid for the general reading. The
  // reverse does not hold: fast false with ok true means the row is left to the general reading,
  // not that it is bad.
  struct Shape {
    std::string name;
    std::string line;
    bool fast;  // read by the tight pass
    bool ok;    // read by the general one
  };
  // The largest number of 19 digits. It is below 18446744073709551615, so up to 19 digits cannot
  // overflow 64 bits, while 20 digits may or may not; those rows go to the general reading.
  const std::string nineteen = "9999999999999999999";
  // A field is kept as a name and a sum, so its own count may be empty or no number in either
  // reading. The row's count and sum must be digits and nothing else. Only the length sends a
  // field sum of 10000000000000000000 to the general reading, as it does fit in 64 bits.
  const Shape shapes[] = {
      {"count and sum", "mailgauge_logins_bob\t3\t1500", true, true},
      {"a field", "mailgauge_sessions_bob\t2\t90\tutime\t2\t17", true, true},
      {"four fields", "m_bob\t2\t90\tutime\t2\t17\tstime\t1\t4\tminor_faults\t2\t300\tmajor_faults\t0\t0", true, true},
      {"zeros and leading zeros", "m\t0\t007\tf\t0\t00", true, true},
      {"19 digits", "m\t" + nineteen + "\t" + nineteen + "\tf\t1\t" + nineteen, true, true},
      {"an empty field name", "m\t1\t2\t\t1\t3", true, true},
      {"an empty field count", "m\t1\t2\tf\t\t3", true, true},
      {"a field count that is no number", "m\t1\t2\tf\tx\t3", true, true},
      {"a name with UTF-8", "m_\xc3\xa9\t1\t2", true, true},
      {"a name with a byte that is not UTF-8", "m_\xff\t1\t2", true, true},
      {"a long name with UTF-8 in its last bytes", "mailgauge_logins_bo\xc3\xa9\t1\t2", true, true},
      {"a name of spaces", "m_a b\t1\t2", true, true},
      {"20 digits within 64 bits", "m\t18446744073709551615\t1", false, true},
      {"20 digits past 64 bits", "m\t18446744073709551616\t1", false, false},
      {"a field sum of 20 digits", "m\t1\t1\tf\t1\t10000000000000000000", false, true},
      {"an empty count", "m\t\t1", false, false},
      {"an empty sum", "m\t1\t", false, false},
      {"a signed count", "m\t+1\t1", false, false},
      {"a count with a letter after", "m\t1x\t1", false, false},
      {"a sum with a space after", "m\t1\t1 ", false, false},
      {"a field sum with a letter", "m\t1\t1\tf\t1\t1x", false, false},
      {"no TAB", "m", false, false},
      {"an empty name", "\t1\t2", false, false},
      {"no sum", "m\t1", false, false},
      {"a TAB at the end", "m\t1\t2\t", false, false},
      {"a field without count and sum", "m\t1\t2\tf", false, false},
      {"a field without sum", "m\t1\t2\tf\t1", false, false},
      {"a field with a TAB after its sum", "m\t1\t2\tf\t1\t3\t", false, false},
      {"empty", "", false, false},
  };
  for (const auto& c : shapes) {
    SCOPED_TRACE(c.name);
    DumpRow general;
    const auto st = detail::ParseDumpRowGeneral(c.line, general);
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().Text());
    // Filled with another row first: nothing of it may remain.
    DumpRow fast{"old", 7, 7, {{"old", 7}, {"older", 8}}, true};
    // Ends the test on a mismatch, as the comparisons below mean nothing if the wrong reading took
    // the row.
    ASSERT_EQ(detail::ParseDumpRowFast(c.line, fast), c.fast);
    // After a refusal the contents of the row are not looked at; the caller has to read the line
    // again by the general way.
    if (!c.fast || !st.ok()) continue;
    EXPECT_EQ(fast.Name, general.Name);
    EXPECT_EQ(fast.Count, general.Count);
    EXPECT_EQ(fast.Sum, general.Sum);
    EXPECT_EQ(fast.Fields, general.Fields);
    // The expected flag is worked out byte by byte from the name: a byte with its top bit set is
    // not ASCII. For the letter written as c3 a9 both bytes have it. The mask gives the same
    // answer whether char is signed or not.
    EXPECT_EQ(fast.NameIsAscii,
              std::all_of(fast.Name.begin(), fast.Name.end(), [](char b) { return (b & 0x80) == 0; }));
  }
}

TEST(StatsReaderTest, RealRepliesSumToTheirGlobalCounts) {
  // Replies of real Dovecots with the shipped configuration files: every row is
  // explained, and the per-user and per-domain series add up to the global ones,
  // so no event is lost or counted twice.
  for (const std::string name : {"dump-2.4.1", "dump-2.4.1-idle", "dump-2.3.19"}) {
    SCOPED_TRACE(name);
    const std::string reply = testing::ReadFile(std::string(MAILGAUGE_TEST_FIXTURES) + "/stats_reader/" + name);
    // All three scopes are needed, since the check compares sums across them.
    const StatsSource source(statsConfig({"user", "domain", "global"}), 100);
    // Chunks of 7 bytes make the rows of a real reply span reads as well.
    StringSource src(reply, 7);
    RecordingSink sink;
    const auto st = source.collectFromReader(src, sink);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    // Keyed by the name without its scope prefix, so that one key finds the same column in all
    // three maps.
    std::map<std::string, double> user, domain, global;
    for (const auto& s : sink.samples) {
      // "dovecot_user_" has 13 characters, the other two prefixes have 15: dovecot_user_num_cmds
      // becomes num_cmds. The += adds up the series of all users into one number.
      if (s.name.starts_with("dovecot_user_")) user[s.name.substr(13)] += s.value;
      if (s.name.starts_with("dovecot_domain_")) domain[s.name.substr(15)] += s.value;
      if (s.name.starts_with("dovecot_global_")) global[s.name.substr(15)] += s.value;
    }
    for (const auto& [column, total] : global) {
      SCOPED_TRACE(column);
      if (column == "user_cpu" || column == "sys_cpu") continue;  // tick sums as seconds may round differently
      // A column absent from the user map reads as 0 here, so a lost column fails unless its
      // global count is 0 too.
      EXPECT_EQ(user[column], total);
      // A reply without rows per domain has nothing to compare; as soon as one domain series
      // exists, each compared column must add up.
      if (!domain.empty()) {
        EXPECT_EQ(domain[column], total);
      }
    }
    // Sums that are all zero would pass the loop above, so one reply is required to hold real
    // logins and domains.
    if (name == "dump-2.4.1") {
      EXPECT_GT(user["num_logins"], 0);
      EXPECT_FALSE(domain.empty()) << "2.4 groups by domain";
    }
  }
}

// The limit is inclusive: three series pass with max_series 3. With 2 the reply fails at the
// third, after two have gone to the sink. The metric's total row makes no series and does not
// count.
TEST(StatsReaderTest, SeriesBound) {
  auto config = statsConfig();
  const std::string reply = kGreeting +
                            "mailgauge_commands\t3\t3\nmailgauge_commands_a\t1\t1\n"
                            "mailgauge_commands_b\t1\t1\nmailgauge_commands_c\t1\t1\n\n";
  config.MaxSeries = 3;
  EXPECT_EQ(parse(config, reply).err, "");
  config.MaxSeries = 2;
  const auto got = parse(config, reply);
  EXPECT_EQ(got.err, "reply exceeds max_series: more than 2 series");
  EXPECT_EQ(got.sent.size(), 2u);
}

// Waits for the server to see the end of n connections.
Lines receivedOnce(const FakeStatsServer& server, size_t n) {
  // Waits for about five seconds at most, 500 times 10 ms, and then returns what there is, so a
  // missing connection shows as a failed comparison instead of a hang.
  for (int i = 0; i < 500 && server.Received().size() < n; ++i) std::this_thread::sleep_for(10ms);
  return server.Received();
}

TEST(StatsReaderTest, SendsTheHandshakeAndOneDumpOnlyOnOneConnectionPerScrape) {
  FakeStatsServer server(StatsScript::Dump(kGreeting + "mailgauge_commands\t1\t1\nmailgauge_commands_bob\t1\t1\n\n"));
  // Three scopes are asked for on purpose: they must share one exchange.
  auto config = statsConfig({"user", "domain", "global"});
  config.Socket = server.Path();
  config.Timeout = 2s;
  RecordingSink sink;
  std::vector<std::string> log;
  // The first 20 characters of each log line are cut off, so the expected text can be fixed. A
  // line shorter than that would make substr throw.
  const DovecotCollector collector(std::make_shared<StatsSource>(config),
                                   DovecotOptions{.Log = std::make_shared<PlainLogger>(
                                                      [&](std::string_view l) { log.emplace_back(l.substr(20)); })});
  collector.Collect(sink);
  // The list has one entry for the one connection, holding the handshake and the request and
  // nothing after them.
  EXPECT_EQ(receivedOnce(server, 1), Lines{"VERSION\tstats-reader-client\t2\t0\nDUMP\tcount\tsum\n"});
  EXPECT_EQ(server.Connections(), 1);
  // Domain and global have no rows in this reply, yet they are up, because the exchange they share
  // succeeded.
  EXPECT_EQ(sink.Lines(), (Lines{"dovecot_user_num_cmds{user=bob} 1", "dovecot_up{scope=user} 1",
                                 "dovecot_up{scope=domain} 1", "dovecot_up{scope=global} 1"}));
  EXPECT_EQ(log, Lines{"scope: user,domain,global\n"});
}

// One exchange serves all scopes, so one timeout has to mark each of them down and count one error
// for each.
TEST(StatsReaderTest, AFailedExchangeIsDownForEveryScope) {
  FakeStatsServer server(StatsScript::NeverAnswer());
  auto config = statsConfig({"user", "global"});
  config.Socket = server.Path();
  // Short, because the server never answers and the test waits out the whole time.
  config.Timeout = 200ms;
  std::vector<std::string> log;
  const DovecotCollector collector(
      std::make_shared<StatsSource>(config),
      DovecotOptions{.Log = std::make_shared<PlainLogger>([&](std::string_view l) { log.emplace_back(l.substr(20)); }),
                     .ExporterMetrics = true});
  RecordingSink sink;
  collector.Collect(sink);
  Lines up;
  // Keeps the lines of interest, since ExporterMetrics may bring others whose values are not
  // fixed.
  for (const auto& l : sink.Lines()) {
    if (l.starts_with("dovecot_up") || l.starts_with("dovecot_scrape_errors")) up.push_back(l);
  }
  EXPECT_EQ(up, (Lines{"dovecot_up{scope=user} 0", "dovecot_scrape_errors_total{scope=user} 1",
                       "dovecot_up{scope=global} 0", "dovecot_scrape_errors_total{scope=global} 1"}));
  // Index 0 is the scope line, index 1 the failure. at() throws if the second line is missing,
  // where [] would read past the end.
  EXPECT_EQ(log.at(1), "Failed to scrape socket: read unix @->" + server.Path() + ": i/o timeout after 200ms\n");
}

// A DUMP is one snapshot: an exchange that fails keeps none of its series, so a
// reply read wrongly serves nothing made up, and one cut off by its deadline
// leaves nothing to render after it.
TEST(StatsReaderTest, AFailedExchangeKeepsNoneOfItsSeries) {
  // Three ways to fail after good rows: a refused row, a deadline and an early close.
  struct Case {
    std::string name;
    StatsScript script;
    std::string err;  // the start of the logged error
  };
  // The total is 3 while alice and bob make 2, so both series are accepted before the failure. The
  // imap_cmd row of the first case then brings the sum to 7, above 3.
  const std::string rows = kGreeting + "imap\t3\t0\nimap_alice\t1\t0\nimap_bob\t1\t0\n";
  // The second script lacks the closing empty line and leaves the reader waiting, so the 300 ms
  // deadline ends it.
  const Case cases[] = {
      {"a row that is none of the metric's groups", StatsScript::Dump(rows + "imap_cmd\t5\t0\n\n"),
       "row \"imap_cmd\" does not belong to metric \"imap\""},
      {"rows, then nothing until the deadline", StatsScript::Dump(rows), "read unix @->"},
      {"rows, then the peer closes", StatsScript{rows, true, 2}, "the reply ended before its empty line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStatsServer server(c.script);
    auto config = statsConfig({"user"}, {{"imap", {"user"}, {}}});
    config.Socket = server.Path();
    config.Timeout = 300ms;
    std::vector<std::string> log;
    const DovecotCollector collector(std::make_shared<StatsSource>(config),
                                     DovecotOptions{.Log = std::make_shared<PlainLogger>(
                                                        [&](std::string_view l) { log.emplace_back(l.substr(20)); })});
    RecordingSink sink;
    // Sent by hand before the scrape, to prove that the take-back stops where the exchange began
    // and does not empty the sink. The metric points to its Desc, which is why kBefore lives at
    // namespace scope.
    sink.Send(prom::ConstMetric{&kBefore, prom::ValueType::kGauge, 1, {}});
    collector.Collect(sink);
    // Alice and bob are gone, and dovecot_up, sent after the take-back, remains.
    EXPECT_EQ(sink.Lines(), (Lines{"before 1", "dovecot_up{scope=user} 0"}));
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[1].starts_with("Failed to scrape socket: " + c.err)) << log[1];
  }
}

// Two of Dovecot's groups that map to one label set, whatever the cause, are one
// series with their values added: no name from Dovecot's data fails the scrape.
TEST(StatsReaderTest, RowsThatMapToOneSeriesNeverFailTheScrape) {
  // Bob appears twice with alice between, 1 + 2 = 3 beside her 1, which matches imap's 4. The
  // domain rows reach one label set another way, through the empty name and empty_user, again 1 +
  // 2 = 3.
  FakeStatsServer server(StatsScript::Dump(kGreeting + "imap\t4\t0\nimap_bob\t1\t0\nimap_alice\t1\t0\nimap_bob\t2\t0\n"
                                                       "mailgauge_domain_logins\t3\t0\nmailgauge_domain_logins_\t1\t0\n"
                                                       "mailgauge_domain_logins_empty_user\t2\t0\n\n"));
  auto config = statsConfig({"domain"}, {{"imap", {"user"}, {}}});
  config.Socket = server.Path();
  config.Timeout = 2s;
  const DovecotCollector collector(std::make_shared<StatsSource>(config),
                                   DovecotOptions{.Log = std::make_shared<PlainLogger>([](std::string_view) {})});
  // Uses the gathering sink, not the recording one, because its result carries an error text that
  // the test can require to be empty.
  prom::GatherSink sink;
  collector.Collect(sink);
  const auto g = sink.Finish();
  EXPECT_EQ(g->ErrorText(), "");
  std::map<std::string, double> got;
  for (size_t f = 0; f < g->FamilyCount(); ++f) {
    for (size_t i = 0; i < g->SampleCount(f); ++i) {
      const auto labels = g->Labels(f, i);
      // One label value is enough for the key, as no series here has more than one label. The
      // value is assigned, not added, so a 3 must come from the collector itself and not from this
      // loop.
      got[fmt::format("{}{{{}}}", g->Name(f), labels.size() ? labels.Value(0) : "")] = g->Value(f, i);
    }
  }
  EXPECT_EQ(got, (std::map<std::string, double>{{"dovecot_imap_total{alice}", 1},
                                                {"dovecot_imap_total{bob}", 3},
                                                {"dovecot_imap_duration_seconds_total{alice}", 0},
                                                {"dovecot_imap_duration_seconds_total{bob}", 0},
                                                {"dovecot_domain_num_logins{empty_user}", 3},
                                                {"dovecot_domain_auth_successes{empty_user}", 3},
                                                {"dovecot_up{domain}", 1}}));
}

// Runs the exchange in the test's own thread and stops it from another one; source and stopper
// share the same token.
TEST(StatsReaderTest, AStopEndsAWaitingExchange) {
  // The deadline is far off: only the stop can end the exchange within it.
  FakeStatsServer server(StatsScript::Dump(kGreeting + "mailgauge_commands\t1\t1\n"));
  auto config = statsConfig();
  config.Socket = server.Path();
  config.Timeout = 60s;
  auto stop = std::make_shared<utils::StopToken>();
  const StatsSource source(config, 100, stop);
  // Stopping before the request is out would test another path, so the thread waits until the
  // server has seen it, and 50 ms more to let the source block in its read.
  std::thread stopper([&] {
    while (server.Requests().empty()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    stop->Stop();
  });
  RecordingSink sink;
  const auto st = source.Collect(0, sink);
  // Joined before any ASSERT: an early return with the thread still joinable would end the whole
  // program.
  stopper.join();
  ASSERT_FALSE(st.ok());
  // The code tells a stop from a timeout, which would also surface as a read error.
  EXPECT_TRUE(st.error().Is(utils::ErrorCode::kCanceled)) << st.error().Text();
  EXPECT_EQ(st.error().Text(), "read unix @->" + server.Path() + ": operation was canceled");
}

TEST(WrongSocketTest, EachServiceNamesTheFix) {
  // Dovecot's statistics service greets at once and closes on "EXPORT"; old stats
  // close at once on the statistics service's request.
  const std::string greeting = kGreeting;
  struct Case {
    std::string name;
    config::DovecotConfig config;
    StatsScript script;
    std::string err;
  };
  // Apart from the socket set in the loop, this one keeps the defaults, which are expected to mean
  // old_stats and the user scope.
  config::DovecotConfig oldUser;
  config::DovecotConfig oldGlobal;
  oldGlobal.Scopes = {"global"};
  // Expected for the user and the global scope alike, so the greeting has to be recognised
  // whichever of the two is asked for.
  const std::string toStats =
      "the socket greets as Dovecot's statistics service (stats-reader), not old stats; set dovecot.service: stats";
  const Case cases[] = {
      {"old_stats, user scope, at a stats-reader socket", oldUser, StatsScript::ReplyAndClose(greeting), toStats},
      {"old_stats, global scope, at a stats-reader socket", oldGlobal, StatsScript::ReplyAndClose(greeting), toStats},
      {"stats at an old-stats socket", statsConfig(), StatsScript::CloseAtOnce(),
       "no VERSION line: the socket closed without the statistics service's greeting; for Dovecot's old statistics "
       "socket set dovecot.service: old_stats"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStatsServer server(c.script);
    auto config = c.config;
    config.Socket = server.Path();
    // The source is chosen from the configuration, so Socket has to be filled in before this call.
    const auto source = NewSource(config);
    RecordingSink sink;
    const auto st = source->Collect(0, sink);
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.err);
    // No collector stands between source and sink to take anything back, so an empty sink means
    // the source sent nothing.
    EXPECT_TRUE(sink.samples.empty());
  }
}

}  // namespace
}  // namespace mailgauge::metrics
