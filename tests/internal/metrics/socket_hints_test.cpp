// The advice given when the statistics socket cannot be opened: which failure
// gets which hint, and that it is told once per change, not once per scrape.

#include "internal/metrics/socket_hints.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/metrics/dovecot.hpp"
#include "internal/metrics/old_stats.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace mailgauge::metrics {
namespace {

using mailgauge::testing::RecordingSink;

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Builds the text of a failed connect as the collector's log line is expected to carry it: the
// last test looks for exactly this wording after a real connect to a missing path, so a change
// here has to follow the source's own message. For path /t/stats and reason "permission denied" it
// ends in "dial unix /t/stats: connect: permission denied".
std::string connectFailure(const std::string& path, const std::string& reason) {
  return "failed to connect to socket after 3 attempts: dial unix " + path + ": connect: " + reason;
}

// A temp folder standing in for /run/dovecot, where Dovecot's stats-reader (2.3 and
// 2.4) and old-stats (2.3 only) may exist.
struct Host {
  // The member dir is constructed before this body runs, so the paths built from it can already be
  // used although it is declared last.
  explicit Host(bool reader_exists, bool old_stats_exists = false) {
    // A plain empty file is enough, since no test here connects to it; what matters is that the
    // path exists.
    if (reader_exists) testing::WriteFile(Reader(), "");
    if (old_stats_exists) testing::WriteFile(dir.File("old-stats"), "");
  }
  std::string Run() const { return dir.Path().string(); }
  std::string Reader() const { return dir.File("stats-reader"); }
  // This path is never created, unlike "old-stats", whose presence marks a 2.3 host. The last test
  // relies on that to get a real "no such file or directory".
  std::string Old() const { return dir.File("stats"); }
  testing::TempDir dir;
};

// The socket a case configures.
enum class Socket { kOld, kReader, kOwn };

// Each case gets its own folder and its own SocketHints, so nothing remembered from one failure
// can mute the hint of the next case.
TEST(SocketHintsTest, GivesAdviceOnlyWhereTheHostShowsWhatIsWrong) {
  // Asked at run time because the advice has to name the group this very process runs under, which
  // differs between machines.
  const std::string group = detail::ProcessGroupName();
  struct Case {
    std::string name;
    std::string service;
    bool reader_exists;
    bool old_stats_exists;  // a Dovecot 2.3
    Socket socket;
    std::string reason;  // the connect error's reason; "" for a reply that failed after connecting
    Lines expected;      // parts of the hint; empty: no hint
  };
  // The reason of the failure weighs first. A missing socket gets advice where stats-reader exists
  // beside it and silence where it does not; "permission denied" gets the group and mode lines
  // even in an empty folder; "connection refused" gets nothing although the reader is there.
  const std::vector<Case> cases = {
      {"old stats on a Dovecot with only the statistics service",
       "old_stats",
       true,
       false,
       Socket::kOld,
       "no such file or directory",
       {"does not exist but", "dovecot.service: stats", "dovecot.socket: /run/dovecot/stats-mailgauge-reader",
        "/usr/share/mailgauge/dovecot/mailgauge.conf", "/etc/dovecot/conf.d/", "reload Dovecot"}},
      {"old stats and no Dovecot to be seen", "old_stats", false, false, Socket::kOld, "no such file or directory", {}},
      {"own reader listener not enabled",
       "stats",
       true,
       false,
       Socket::kOwn,
       "no such file or directory",
       {"does not exist but Dovecot's", "/usr/share/mailgauge/dovecot/mailgauge.conf", "reload Dovecot"}},
      {"stats-reader itself missing", "stats", false, false, Socket::kReader, "no such file or directory", {}},
      {"reader socket not open to this group",
       "stats",
       true,
       false,
       Socket::kReader,
       "permission denied",
       {"may not connect to", "group = " + group, "mode = 0660", "reload Dovecot"}},
      {"old stats socket not open to this group",
       "old_stats",
       false,
       false,
       Socket::kOld,
       "permission denied",
       {"group = " + group, "mode = 0660"}},
      {"stale socket nobody listens on", "old_stats", true, false, Socket::kOld, "connection refused", {}},
      {"reply that failed after connecting", "old_stats", true, false, Socket::kOld, "", {}},
      {"old stats on Dovecot 2.3 without their listener",
       "old_stats",
       true,
       true,
       Socket::kOld,
       "no such file or directory",
       {"does not exist but", "old-stats does", "/usr/share/mailgauge/dovecot/mailgauge.conf", "/etc/dovecot/conf.d/",
        "/var/run/dovecot/stats", "reload Dovecot"}},
      {"own reader listener on Dovecot 2.3, whose fragment adds none",
       "stats",
       true,
       true,
       Socket::kOwn,
       "no such file or directory",
       {"does not exist but Dovecot's", "set dovecot.socket"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Host host(c.reader_exists, c.old_stats_exists);
    // For kOwn the path is one that Host does not create, so it is missing even when stats-reader
    // exists.
    const std::string socket = c.socket == Socket::kOld      ? host.Old()
                               : c.socket == Socket::kReader ? host.Reader()
                                                             : host.dir.File("stats-mailgauge-reader");
    Lines told;
    SocketHints hints(c.service, socket, host.Run(), [&](std::string_view l) { told.emplace_back(l); });
    // An empty reason selects a read error, which has no connect part, to show that a failure
    // after connecting brings no advice.
    hints.Observe(c.reason.empty() ? utils::Error("read unix @->" + socket + ": i/o timeout after 5s")
                                   : utils::Error(connectFailure(socket, c.reason)));
    if (c.expected.empty()) {
      // told.front() is evaluated only when the expectation fails, and then told has an element.
      EXPECT_TRUE(told.empty()) << told.front();
      continue;
    }
    // Must be an ASSERT, as told[0] is read below.
    ASSERT_EQ(told.size(), 1U);
    EXPECT_NE(told[0].find(socket), std::string::npos) << told[0];
    // Dovecot 2.3's own fragment adds no reader socket: never advise one there.
    if (c.old_stats_exists) {
      // In the kOwn case the configured path itself ends in "stats-mailgauge-reader", so the
      // search covers just the text after the path.
      const std::string advice = told[0].substr(told[0].find(socket) + socket.size());
      EXPECT_EQ(advice.find("stats-mailgauge-reader"), std::string::npos) << told[0];
      EXPECT_EQ(advice.find("service: stats"), std::string::npos) << told[0];
    }
    for (const auto& part : c.expected) EXPECT_NE(told[0].find(part), std::string::npos) << part << "\n" << told[0];
  }
}

// The number of hints goes 1, 2, 2, 3: first missing, first denied, none for success, then denied
// again. One SocketHints object sees all of it, because the memory of the last state lives there.
TEST(SocketHintsTest, TellsEachChangeOnce) {
  const Host host(true);
  Lines told;
  SocketHints hints("old_stats", host.Old(), host.Run(), [&](std::string_view l) { told.emplace_back(l); });
  const utils::Status missing = utils::Error(connectFailure(host.Old(), "no such file or directory"));
  const utils::Status denied = utils::Error(connectFailure(host.Old(), "permission denied"));
  hints.Observe(missing);
  hints.Observe(missing);
  hints.Observe(missing);
  ASSERT_EQ(told.size(), 1U);
  hints.Observe(denied);  // another state: told
  hints.Observe(denied);
  ASSERT_EQ(told.size(), 2U);
  hints.Observe(utils::Status());  // mended: nothing to tell, and the next failure is new
  hints.Observe(utils::Status());
  ASSERT_EQ(told.size(), 2U);
  hints.Observe(denied);
  ASSERT_EQ(told.size(), 3U);
  // The same state gives the same words, whether it is met for the first time or after a recovery.
  EXPECT_EQ(told[2], told[1]);
}

// Runs the whole path with a real source and collector: the connect fails by itself, and the hints
// get their own callback so that they can be counted apart from the log.
TEST(SocketHintsTest, ScrapesOfAMissingOldStatsSocketKeepTheirLineAndAddOneHint) {
  const Host host(true);
  Lines plain, told;
  auto source =
      std::make_shared<OldStatsSource>(config::DovecotConfig{.Socket = host.Old(), .Scopes = {"user"}, .Timeout = 2s});
  DovecotCollector collector(
      source,
      DovecotOptions{.Log = std::make_shared<PlainLogger>([&](std::string_view l) { plain.emplace_back(l); }),
                     .Hints = std::make_shared<SocketHints>("old_stats", host.Old(), host.Run(),
                                                            [&](std::string_view l) { told.emplace_back(l); })});
  // The collector stays the same across the scrapes, since the hints must remember the earlier
  // failure; only the sink is new each time.
  for (int i = 0; i < 3; ++i) {
    RecordingSink sink;
    collector.Collect(sink);
  }
  // Three scrapes of two lines make 6, and a hint that slipped into the ordinary log would raise
  // it. The line at index 1 is the first scrape's failure.
  ASSERT_EQ(plain.size(), 6U);  // "scope: user" and the failure, per scrape, as before
  EXPECT_NE(plain[1].find("Failed to scrape socket: " + connectFailure(host.Old(), "no such file or directory")),
            std::string::npos)
      << plain[1];
  ASSERT_EQ(told.size(), 1U);
  EXPECT_NE(told[0].find("dovecot.service: stats"), std::string::npos) << told[0];
}

}  // namespace
}  // namespace mailgauge::metrics
