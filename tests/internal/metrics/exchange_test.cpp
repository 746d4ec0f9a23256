// The exchange over a real Unix socket, and the scrape pass around it.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include "internal/metrics/dovecot.hpp"
#include "internal/metrics/old_stats.hpp"
#include "internal/metrics/process_metrics.hpp"
#include "support/recording_sink.hpp"
#include "support/fake_stats_server.hpp"
#include "support/temp_dir.hpp"

namespace mailgauge::metrics {
namespace {

using mailgauge::testing::RecordingSink;

using testing::FakeStatsServer;
using testing::StatsScript;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// The first header column names the label and the others name the metrics; the empty line ends the
// reply. With scope "user", row "alice" and column num_cmds this gives
// dovecot_user_num_cmds{user=alice} 17.
const std::string kWorkedReply = "user\tnum_logins\tnum_cmds\nalice\t3\t17\n\n";
const Lines kWorkedSamples = {"dovecot_user_num_logins{user=alice} 3", "dovecot_user_num_cmds{user=alice} 17"};

// The collectors as the set-up builds them, on an old-stats source with a short
// exchange deadline; their plain log lines are kept.
struct Harness {
  // The logger's lambda captures this and appends to log, so a Harness must stay where it was
  // built: a copy or a move would leave the collectors writing to the old object.
  explicit Harness(std::string socket, std::vector<std::string> scopes = {"user"}, utils::Duration timeout = 2s,
                   std::shared_ptr<const utils::StopToken> stop = nullptr)
      : source(std::make_shared<OldStatsSource>(
            config::DovecotConfig{.Socket = std::move(socket), .Scopes = std::move(scopes), .Timeout = timeout},
            std::move(stop))),
        collectors({std::make_shared<DovecotCollector>(
                        source, DovecotOptions{.Log = std::make_shared<PlainLogger>(
                                                   [this](std::string_view l) { log.emplace_back(l); })}),
                    std::make_shared<ProcessCollector>()}) {}

  // The log lines without their time prefix.
  Lines Messages() const {
    Lines out;
    // The time prefix, "YYYY/MM/DD HH:MM:SS " with its trailing space, is 10 + 1 + 8 + 1 = 20
    // characters. Shorter lines are kept whole, so substr never starts past the end.
    for (const auto& l : log) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
  }

  // The order of these members matters. They are initialised as declared, and collectors is built
  // from source, which must exist by then; log comes first, so it also outlives the collectors
  // that write to it.
  Lines log;
  std::shared_ptr<OldStatsSource> source;
  exporter::Registry collectors;
};

TEST(ExchangeTest, SendsTheRequestAndStopsAtTheEmptyLine) {
  // A real Dovecot keeps the connection open after its reply: the reader must not wait for more.
  FakeStatsServer server(StatsScript::Reply(kWorkedReply));
  // A reader that waited for more after the empty line would run into this 5 s timeout and return
  // an error, so the check on st.ok() below would catch it.
  Harness h(server.Path(), {"user"}, 5s);
  RecordingSink sink;
  const auto st = h.source->collectFromSocket("user", sink);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(sink.Lines(), kWorkedSamples);
  EXPECT_EQ(server.Requests(), Lines{"EXPORT\tuser\n"});
  EXPECT_EQ(server.Connections(), 1);
}

// The global layout has no closing empty line; its end is the second line. The timeout again turns
// any further waiting into a failure.
TEST(ExchangeTest, GlobalStopsAfterLineTwoOnAnOpenConnection) {
  FakeStatsServer server(StatsScript::Reply("a b\n1 2\n"));
  Harness h(server.Path(), {"global"}, 5s);
  RecordingSink sink;
  const auto st = h.source->collectFromSocket("global", sink);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(sink.Lines(), (Lines{"dovecot_global_a 1", "dovecot_global_b 2"}));
  EXPECT_EQ(server.Requests(), Lines{"EXPORT\tglobal\n"});
}

TEST(ExchangeTest, PeerBehaviours) {
  const std::string header = "user\tn\n";
  struct Case {
    std::string name;
    StatsScript script;
    std::string err;  // "$timeout" stands for the deadline error of this socket
    Lines sent;
  };
  // A close is accepted at the end of a complete line, even without the empty line. In "alice\t2"
  // without a line feed the value may be cut short, so it is refused and not sent; a row with too
  // few values is reported as a count mismatch instead. Rows finished earlier stay sent in each
  // case.
  const Case cases[] = {
      {"idle server: a lone empty line, kept open", StatsScript::Reply("\n"), "", {}},
      {"closes at once", StatsScript::CloseAtOnce(), "failed to extract columns from input", {}},
      {"closes after the rows", StatsScript::ReplyAndClose(header + "bob\t1\n"), "", {"dovecot_user_n{user=bob} 1"}},
      {"closes inside the last value",
       StatsScript::ReplyAndClose(header + "bob\t1\nalice\t2"),
       "unexpected EOF",
       {"dovecot_user_n{user=bob} 1"}},
      {"closes mid-row",
       StatsScript::ReplyAndClose(header + "bob\t1\nalice"),
       "value count does not match column count",
       {"dovecot_user_n{user=bob} 1"}},
      {"never answers", StatsScript::NeverAnswer(), "$timeout", {}},
      {"stalls after a row", StatsScript::Reply(header + "bob\t1\n"), "$timeout", {"dovecot_user_n{user=bob} 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStatsServer server(c.script);
    // The short timeout keeps the two "$timeout" cases quick, and its value shows up in their
    // error text. The other cases end through a close or an empty line.
    Harness h(server.Path(), {"user"}, 200ms);
    RecordingSink sink;
    const auto st = h.source->collectFromSocket("user", sink);
    const std::string want =
        c.err == "$timeout" ? "read unix @->" + server.Path() + ": i/o timeout after 200ms" : c.err;
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), want);
    if (c.err == "$timeout") {
      EXPECT_TRUE(!st.ok() && st.error().Is(utils::ErrorCode::kTimeout));
    }
    EXPECT_EQ(sink.Lines(), c.sent);
  }
}

TEST(ExchangeTest, AStopEndsAWaitingExchangeLongBeforeItsDeadline) {
  // The deadline is far off: only the stop can end these exchanges within it, and
  // an exchange that ran to its deadline would fail with kTimeout instead.
  struct Case {
    std::string name;
    StatsScript script;
    Lines sent;
  };
  const Case cases[] = {
      {"never answers", StatsScript::NeverAnswer(), {}},
      {"stalls after a row", StatsScript::Reply("user\tn\nbob\t1\n"), {"dovecot_user_n{user=bob} 1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStatsServer server(c.script);
    auto stop = std::make_shared<utils::StopToken>();
    Harness h(server.Path(), {"user"}, 60s, stop);
    // The stop is sent only once the server has seen the request, so it meets an exchange in
    // progress and not one still connecting.
    std::thread stopper([&] {
      while (server.Requests().empty()) std::this_thread::sleep_for(5ms);
      // Leaves the client time to read the scripted row, send its sample and go back to waiting;
      // the second case expects that sample.
      std::this_thread::sleep_for(50ms);
      stop->Stop();
    });
    RecordingSink sink;
    const auto st = h.source->collectFromSocket("user", sink);
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable would end the whole program.
    stopper.join();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(utils::ErrorCode::kCanceled)) << st.error().Text();
    EXPECT_EQ(st.error().Text(), "read unix @->" + server.Path() + ": operation was canceled");
    EXPECT_EQ(sink.Lines(), c.sent);
  }
}

TEST(ExchangeTest, NoSocketMeansThreeAttemptsAndThreePauses) {
  testing::TempDir dir;
  // Nothing is created under this path, so each attempt to connect fails at once and the time
  // measured below comes from the pauses.
  const std::string path = dir.File("stats");
  Harness h(path);
  RecordingSink sink;
  const auto start = std::chrono::steady_clock::now();
  const auto st = h.source->collectFromSocket("user", sink);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed to connect to socket after 3 attempts: dial unix " + path + ": connect: no such file or directory");
  // Three pauses in at least 300 ms means about 100 ms each, one of them after the last attempt.
  // Only a lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(took, 300ms);
  EXPECT_TRUE(sink.samples.empty());
}

TEST(ExchangeTest, ScrapePassReportsEachScopeThenTheProcess) {
  const Lines process = {
      "custom_process_cpu_seconds_total", "custom_process_resident_memory_bytes", "custom_process_open_fds",
      "custom_process_max_fds",           "custom_process_virtual_memory_bytes",  "custom_process_start_time_seconds"};
  // One good exchange, one that fails on a bad value after sending a sample.
  FakeStatsServer server({StatsScript::Reply(kWorkedReply), StatsScript::Reply("user\tn\nbob\t1\nx\ty\n\n")});
  // The same scope is listed twice so that one pass makes two exchanges, each answered by its own
  // script.
  Harness h(server.Path(), {"user", "user"});
  RecordingSink sink;
  h.collectors.Collect(sink);

  // Within a scope the samples come first and dovecot_up last, because the outcome is known only
  // at the end. The second exchange sends bob's value, fails on "y" and reports 0, without
  // withdrawing what was sent.
  Lines want = kWorkedSamples;
  want.push_back("dovecot_up{scope=user} 1");
  want.push_back("dovecot_user_n{user=bob} 1");
  want.push_back("dovecot_up{scope=user} 0");
  const Lines got = sink.Lines();
  // An ASSERT, as the iterator arithmetic and samples[2] below would run out of range on a shorter
  // list.
  ASSERT_EQ(got.size(), want.size() + process.size());
  EXPECT_EQ(Lines(got.begin(), got.begin() + static_cast<long>(want.size())), want);
  const Lines names = sink.Names();
  // The process values vary between runs, so only names and their order are compared.
  EXPECT_EQ(Lines(names.begin() + static_cast<long>(want.size()), names.end()), process);
  // Index 2 is the first dovecot_up, right after the two worked samples.
  EXPECT_EQ(sink.samples[2].type, prom::ValueType::kGauge);
  EXPECT_EQ(sink.samples[2].help, "Whether scraping Dovecot's metrics was successful.");

  EXPECT_EQ(h.Messages(), (Lines{"scope: user\n", "scope: user\n",
                                 "Failed to scrape socket: failed to parse value: strconv.ParseFloat: parsing \"y\": "
                                 "invalid syntax\n"}));
  // Messages() cuts the first 20 characters without looking at them; this checks on the full lines
  // that they really are a date and a time.
  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*\n)");
  for (const auto& line : h.log) EXPECT_TRUE(std::regex_match(line, prefix)) << line;
}

TEST(ExchangeTest, ScrapePassWithoutDovecot) {
  testing::TempDir dir;
  Harness h(dir.File("stats"));
  RecordingSink sink;
  h.collectors.Collect(sink);
  const Lines got = sink.Lines();
  // One dovecot_up and the six process metrics: a failed exchange neither ends the pass nor keeps
  // the process collector from running.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0], "dovecot_up{scope=user} 0");
  EXPECT_EQ(h.Messages(), (Lines{"scope: user\n",
                                 "Failed to scrape socket: failed to connect to socket after 3 "
                                 "attempts: dial unix " +
                                     dir.File("stats") + ": connect: no such file or directory\n"}));
}

TEST(ExchangeTest, OverlappingExchangesUseTheirOwnConnections) {
  FakeStatsServer server(StatsScript::Reply(kWorkedReply));
  Harness h(server.Path());
  // Sized up front and not changed afterwards, because the threads hold references to its
  // elements. Each thread has its own sink, and only the source is shared.
  std::vector<RecordingSink> sinks(4);
  std::vector<std::thread> threads;
  for (auto& s : sinks) threads.emplace_back([&h, &s] { EXPECT_TRUE(h.source->collectFromSocket("user", s).ok()); });
  // All threads are joined before the sinks are read, so no sink is read while an exchange still
  // writes to it.
  for (auto& t : threads) t.join();
  for (const auto& s : sinks) EXPECT_EQ(s.Lines(), kWorkedSamples);
  EXPECT_EQ(server.Connections(), 4);
}

TEST(DovecotCollectorTest, DescribesTheSevenFixedDescriptorsInOrder) {
  struct Names : prom::DescSink {
    void Send(const prom::Desc& d) override {
      got.push_back(d.FqName() + ": " + d.Help());
      // The streamed text is evaluated only when the check fails, so Err() is dereferenced only
      // when it holds an error.
      EXPECT_FALSE(d.Err().has_value()) << d.Err()->Text();
    }
    Lines got;
  } sink;
  // One descriptor from the first collector and six from the second make the seven. The default
  // config is enough here, as describing is compared by names and help texts alone and no server
  // is started.
  DovecotCollector(std::make_shared<OldStatsSource>(config::DovecotConfig{})).Describe(sink);
  ProcessCollector().Describe(sink);
  EXPECT_EQ(sink.got, (Lines{
                          "dovecot_up: Whether scraping Dovecot's metrics was successful.",
                          "custom_process_cpu_seconds_total: Total user and system CPU time spent in seconds (custom).",
                          "custom_process_resident_memory_bytes: Resident memory size in bytes (custom).",
                          "custom_process_open_fds: Number of open file descriptors (custom).",
                          "custom_process_max_fds: Maximum number of open file descriptors (custom).",
                          "custom_process_virtual_memory_bytes: Virtual memory size in bytes (custom).",
                          "custom_process_start_time_seconds: Start time of the process since unix epoch in "
                          "seconds (custom).",
                      }));
}

}  // namespace
}  // namespace mailgauge::metrics
