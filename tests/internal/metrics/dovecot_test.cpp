// What the dovecot: block changes in the exchange: the request line, the columns
// kept, the series bound, the scraper's deadline, and the collector's reports on
// its own exchanges.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/metrics/dovecot.hpp"
#include "internal/metrics/old_stats.hpp"
#include "support/recording_sink.hpp"
#include "support/fake_stats_server.hpp"

namespace mailgauge::metrics {
namespace {

using mailgauge::testing::RecordingSink;

using testing::FakeStatsServer;
using testing::StatsScript;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Taken from a default-constructed config, so cases that are not about the bound run with the
// default one and follow it if it changes.
const int64_t kMaxSeries = config::DovecotConfig{}.MaxSeries;

std::shared_ptr<PlainLogger> quietLog() {
  return std::make_shared<PlainLogger>([](std::string_view) {});
}

// A sink that also carries a scraper's deadline.
class DeadlineSink : public RecordingSink {
 public:
  // The deadline is an absolute time point fixed at construction, so time spent before the
  // exchange starts already counts against it.
  explicit DeadlineSink(Clock::time_point deadline) : deadline_(deadline) {}
  std::optional<Clock::time_point> Deadline() const override { return deadline_; }

 private:
  Clock::time_point deadline_;
};

// The collectors the set-up builds from config, as one.
exporter::Registry collectorsFor(const config::Config& config) {
  return exporter::Registry(NewCollectors(config, "/proc", quietLog()));
}

// The statistics samples of a pass, without dovecot_up and the process metrics.
Lines statsLines(const RecordingSink& sink) {
  // Only names starting with "custom_process_" are dropped, as their values differ from run to
  // run. The dovecot_up lines stay in the result, and the tests below expect them there.
  Lines out;
  for (const auto& l : sink.Lines()) {
    if (!l.starts_with("custom_process_")) out.push_back(l);
  }
  return out;
}

// Two settings that would export one family are refused at start-up, the later
// one named with the one it meets; otherwise every scrape would fail on them.
TEST(DovecotSettingsTest, TwoSettingsNeverExportOneFamily) {
  struct Case {
    std::string name;
    std::vector<config::StatsMetricConfig> metrics;
    bool exporter_metrics;
    std::string err;  // empty: accepted
  };
  // A family name is built as dovecot_, the metric's name, the field if there is one, and _total.
  // Field "read" of "mail" and a metric called "mail_read" therefore both come to
  // dovecot_mail_read_total. The expected text names the later setting first, then the one it
  // collides with.
  const Case cases[] = {
      {"the shipped metrics and the collector's own", {}, true, ""},
      {"a field named like the duration",
       {{"imap", {"user"}, {"duration_seconds"}}},
       false,
       "invalid dovecot.metrics.fields \"duration_seconds\" of \"imap\": it would export "
       "dovecot_imap_duration_seconds_total, which dovecot.metrics.name \"imap\" exports already"},
      {"a metric named like the exchanges' error count",
       {{"scrape_errors", {}, {}}},
       true,
       "invalid dovecot.metrics.name \"scrape_errors\": it would export dovecot_scrape_errors_total, which "
       "exporter_metrics: true exports already"},
      {"the same without exporter_metrics", {{"scrape_errors", {}, {}}}, false, ""},
      {"one metric's field, another's name",
       {{"mail", {}, {"read"}}, {"mail_read", {}, {}}},
       false,
       "invalid dovecot.metrics.name \"mail_read\": it would export dovecot_mail_read_total, which "
       "dovecot.metrics.fields \"read\" of \"mail\" exports already"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config;
    config.Dovecot.Service = "stats";
    config.Dovecot.Scopes = {"user", "domain", "global"};
    config.Dovecot.Metrics = c.metrics;
    config.ExporterMetrics = c.exporter_metrics;
    const auto st = CheckFamilies(config);
    // An accepted configuration is compared as the empty string, so one expectation covers both
    // outcomes.
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.err);
  }
}

// The request is "EXPORT", a tab, "user" and a line feed: 6 + 1 + 4 + 1 = 12 bytes. The reply is a
// lone empty line, which counts as a successful exchange without series, hence dovecot_up 1 and
// nothing else.
TEST(DovecotSettingsTest, DefaultConfigurationSendsTheTwelveBytesOfOld) {
  FakeStatsServer server(StatsScript::Reply("\n"));
  config::Config config;
  config.Dovecot.Socket = server.Path();  // the one difference from the defaults
  const auto collector = collectorsFor(config);
  RecordingSink sink;
  collector.Collect(sink);
  EXPECT_EQ(server.Requests(), Lines{"EXPORT\tuser\n"});
  EXPECT_EQ(statsLines(sink), Lines{"dovecot_up{scope=user} 1"});
}

TEST(DovecotSettingsTest, FiltersGoToTheDetailScopesOnly) {
  // One scripted reply per scope, in the order of Scopes. The last one has the global layout, a
  // line of names and a line of values, so a change in the scope order would pair a reply with the
  // wrong parser.
  FakeStatsServer server({StatsScript::Reply("\n"), StatsScript::Reply("\n"), StatsScript::Reply("\n"),
                          StatsScript::Reply("num_logins\n4\n")});
  config::Config config;
  config.Dovecot.Socket = server.Path();
  config.Dovecot.Scopes = {"user", "domain", "ip", "global"};
  config.Dovecot.Filter = {"connected", "user=*@example.com"};
  const auto collector = collectorsFor(config);
  RecordingSink sink;
  collector.Collect(sink);
  // The filters follow the scope as further tab-separated fields, in configured order. The global
  // request carries none, although the same config is in use.
  EXPECT_EQ(server.Requests(),
            (Lines{"EXPORT\tuser\tconnected\tuser=*@example.com\n", "EXPORT\tdomain\tconnected\tuser=*@example.com\n",
                   "EXPORT\tip\tconnected\tuser=*@example.com\n", "EXPORT\tglobal\n"}));
  EXPECT_EQ(statsLines(sink), (Lines{"dovecot_up{scope=user} 1", "dovecot_up{scope=domain} 1", "dovecot_up{scope=ip} 1",
                                     "dovecot_global_num_logins 4", "dovecot_up{scope=global} 1"}));
}

TEST(DovecotSettingsTest, ColumnsAndSeriesBound) {
  // The auth_failures values are deliberately not numbers: a case that leaves the column out must
  // succeed, and one that keeps it must fail on alice's "x" before any sample is sent.
  const std::string detail = "user\tnum_logins\tnum_cmds\tauth_failures\nalice\t3\t17\tx\nbob\t1\t4\tx\n\n";
  const std::string global = "num_logins num_cmds\n5 21\n";
  struct Case {
    std::string name;
    std::string scope;
    std::string reply;
    Lines columns;
    int64_t maxSeries;
    std::string err;
    Lines sent;
  };
  // The bound counts samples of kept columns, not rows. Two rows with two kept columns make 4
  // samples: a bound of 4 passes, and a bound of 3 fails on the fourth, bob's num_cmds, after
  // three were sent. With only num_logins kept, the same reply fits a bound of 2.
  const Case cases[] = {
      {"listed columns only; a column the reply lacks is absent; values left out are not parsed",
       "user",
       detail,
       {"num_cmds", "mail_read_bytes"},
       kMaxSeries,
       "",
       {"dovecot_user_num_cmds{user=alice} 17", "dovecot_user_num_cmds{user=bob} 4"}},
      {"a value left in is still checked",
       "user",
       detail,
       {"auth_failures"},
       kMaxSeries,
       "failed to parse value: strconv.ParseFloat: parsing \"x\": invalid syntax",
       {}},
      {"global columns", "global", global, {"num_cmds"}, kMaxSeries, "", {"dovecot_global_num_cmds 21"}},
      {"exactly at the bound",
       "user",
       detail,
       {"num_logins", "num_cmds"},
       4,
       "",
       {"dovecot_user_num_logins{user=alice} 3", "dovecot_user_num_cmds{user=alice} 17",
        "dovecot_user_num_logins{user=bob} 1", "dovecot_user_num_cmds{user=bob} 4"}},
      {"one beyond the bound: what came before stays sent",
       "user",
       detail,
       {"num_logins", "num_cmds"},
       3,
       "reply exceeds max_series: more than 3 series",
       {"dovecot_user_num_logins{user=alice} 3", "dovecot_user_num_cmds{user=alice} 17",
        "dovecot_user_num_logins{user=bob} 1"}},
      {"only kept columns count",
       "user",
       detail,
       {"num_logins"},
       2,
       "",
       {"dovecot_user_num_logins{user=alice} 3", "dovecot_user_num_logins{user=bob} 1"}},
      {"global beyond the bound",
       "global",
       global,
       {},
       1,
       "reply exceeds max_series: more than 1 series",
       {"dovecot_global_num_logins 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OldStatsSource collector(config::DovecotConfig{.Columns = c.columns, .MaxSeries = c.maxSeries});
    // Reads of 7 bytes split the lines and values across several reads, so the cases also cover
    // putting them together again.
    StringSource src(c.reply, 7);
    RecordingSink sink;
    const auto st = collector.collectFromReader(src, c.scope, sink);
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.err);
    // Checked after failures too: samples go to the sink while the reply is being parsed and are
    // not taken back when a later value fails.
    EXPECT_EQ(sink.Lines(), c.sent);
  }
}

// The sink's deadline is 300 ms away and the source's own timeout is 10 s; the earlier of the two
// has to end the exchange.
TEST(DovecotSettingsTest, TheScrapersDeadlineWhenItComesFirst) {
  FakeStatsServer server(StatsScript::NeverAnswer());
  const OldStatsSource collector(config::DovecotConfig{.Socket = server.Path(), .Timeout = 10s});
  DeadlineSink sink(Clock::now() + 300ms);
  const auto start = Clock::now();
  const auto st = collector.collectFromSocket("user", sink);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is(utils::ErrorCode::kTimeout));
  // The time reported is what was left when the exchange began, a little under 300 ms because the
  // deadline was fixed earlier. The text is therefore matched only up to "29", which covers 290 ms
  // to just below 300 ms.
  EXPECT_TRUE(st.error().Text().starts_with("read unix @->" + server.Path() + ": i/o timeout after 29"))
      << st.error().Text();
  EXPECT_LT(Clock::now() - start, 5s) << "the exchange's own 10 s must not apply";

  // A deadline already gone: no connection at all.
  DeadlineSink late(Clock::now() - 1ms);
  const auto none = collector.collectFromSocket("user", late);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no time left for the exchange within the scrape's timeout");
  // Still the one connection of the first exchange: the late one was refused before connecting.
  EXPECT_EQ(server.Connections(), 1);
}

TEST(DovecotSettingsTest, ExporterMetricsReportEachScope) {
  // "global" fails on a bad value, "user" succeeds; each scrape pass adds one error.
  const auto good = StatsScript::Reply("user\tn\nbob\t1\n\n");
  const auto bad = StatsScript::Reply("a\nx\n");
  // Two passes over two scopes take four replies, in the order user, global, user, global.
  FakeStatsServer server({good, bad, good, bad});
  config::Config config;
  config.Dovecot.Socket = server.Path();
  config.Dovecot.Scopes = {"user", "global"};
  config.ExporterMetrics = true;
  // Built once, outside the loop, because the error count lives in the collector and has to grow
  // from 1 to 2 over the passes. The sink, by contrast, is new for each pass, so it holds the
  // samples of that pass alone.
  const auto collector = collectorsFor(config);
  for (const double errors : {1, 2}) {
    SCOPED_TRACE(errors);
    RecordingSink sink;
    collector.Collect(sink);
    Lines errorLines;
    for (const auto& s : sink.samples) {
      if (s.name == "dovecot_scrape_duration_seconds") {
        EXPECT_EQ(s.type, prom::ValueType::kGauge);
        EXPECT_GT(s.value, 0);
        EXPECT_EQ(s.help, "Duration of the last scrape of metrics from Dovecot.");
      }
      if (s.name == "dovecot_scrape_errors_total") {
        EXPECT_EQ(s.type, prom::ValueType::kCounter);
        errorLines.push_back(fmt::format("{} {}", s.labelValues.at(0), s.value));
      }
    }
    // A scope without failures still reports its count, as "user 0", and the failing global scope
    // does not add to it.
    EXPECT_EQ(errorLines, (Lines{"user 0", fmt::format("global {}", errors)}));
  }
}

}  // namespace
}  // namespace mailgauge::metrics
