// The dovecot: block and exporter_metrics: what each value makes of the record,
// and the one-line error of every value that cannot work.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/decode.hpp"
#include "support/temp_dir.hpp"

namespace mailgauge::config {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The record as the common section leaves it, with values that must survive.
Config firstRead() {
  // The two sections that the collector tests read start at their built-in defaults here. Only
  // values outside them are set, so a test can tell what a decode left alone.
  Config c;
  c.Address = "127.0.0.1";
  c.Port = 9200;
  c.Logging.Level = "info";
  return c;
}

// The collector section of content as start-up takes it, over cfg: its error, or
// its two members in cfg. A file whose common section fails changes nothing.
utils::Status collector(std::string_view content, Config& cfg) {
  // cfg goes in as the record to decode over, and the decoded record is read back from d.Config.
  // Errors are data in d.Errors, each with the keys it concerns and what it leads to, so one call
  // can report on several sections and this helper has to pick out its own.
  Decoded d = Decode(content, cfg);
  for (const auto& e : d.Errors) {
    // This return comes before the copies below, so a file ignored as a whole leaves cfg as the
    // caller passed it and still counts as a success. The entries are taken in order: a collector
    // error standing before such an entry would be returned instead.
    if (e.OnError == OnError::kFileIgnored) return utils::Ok();
    // The match is on the exact text of Keys, so a change to the order or spacing of that text
    // would make every refusal look like a success here. Errors under other keys are passed over,
    // and the two members are still copied.
    if (e.Keys == "dovecot, exporter_metrics") return e.Error;
  }
  // Reached only when no entry above ended the call. Just these two members cross over, so a port
  // given in the yaml, such as "port: 1", never shows up in cfg.Port. The move is fine because d
  // is local and its Dovecot member is not read again.
  cfg.Dovecot = std::move(d.Config.Dovecot);
  cfg.ExporterMetrics = d.Config.ExporterMetrics;
  return utils::Ok();
}

// Decodes yaml over cfg, which must fail with exactly want, on one line.
void expectRefused(std::string_view yaml, std::string_view want, Config& cfg) {
  const auto st = collector(yaml, cfg);
  // The text of the error may only be read once there is one, so this check has to be fatal.
  // ASSERT_FALSE returns from this helper alone: the calling test goes on with its next statement
  // and its next case.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), want);
  // The comparison above would accept a line break that the expected text holds too. This check
  // turns such a table entry into a failure, which keeps the one-line rule independent of the
  // wanted strings.
  EXPECT_EQ(st.error().Text().find('\n'), std::string::npos);
}

// Runs several ways of saying nothing about the collector through the same checks: no key, a null
// block, an empty block, an unknown key and a broken file. The expected values are written out as
// literals, so changing a default in the record fails here and has to be a deliberate step.
TEST(CollectorConfigTest, AbsentKeysKeepTheExchangeOfOld) {
  // The inputs take different paths. An empty string holds no document, while "---" holds one
  // whose root is null. "dovecot:" gives the block a null value and "{}" an empty mapping. The
  // last never closes its list, which is a syntax error, yet collector must still return Ok and
  // leave the defaults in place.
  for (const char* yaml :
       {"", "port: 9200\n", "dovecot:\n", "dovecot: {}\n", "---\n", "dovecot: {unknown: 1}\n", "not: [valid\n"}) {
    SCOPED_TRACE(yaml);
    Config c = firstRead();
    // Fatal inside the test body, so the first input that is refused ends the whole test and the
    // inputs after it are not tried.
    ASSERT_TRUE(collector(yaml, c).ok());
    const DovecotConfig d;
    EXPECT_EQ(c.Dovecot.Socket, "/var/run/dovecot/stats");
    EXPECT_EQ(c.Dovecot.Scopes, Strings{"user"});
    EXPECT_TRUE(c.Dovecot.Filter.empty());
    EXPECT_TRUE(c.Dovecot.Columns.empty());
    EXPECT_EQ(c.Dovecot.Timeout, 5s);
    EXPECT_EQ(c.Dovecot.MaxSeries, 10'000'000);
    EXPECT_FALSE(c.ExporterMetrics);
    EXPECT_EQ(c.Address, "127.0.0.1") << "the other sections' values stay";
    EXPECT_EQ(c.Logging.Level, "info");
  }
}

TEST(CollectorConfigTest, EveryKeySet) {
  Config c = firstRead();
  // Each value is written in a form that needs converting: "yes" is a YAML 1.1 boolean, 2.5s must
  // become 2500ms, and 1_000_000 is an integer with its underscores dropped. Scopes use the
  // bracketed list form and columns the dashed one, and both must fill the same kind of vector.
  // The plain item ip=fe80::/10 keeps its colons because no blank follows them.
  const auto st = collector(R"(
exporter_metrics: yes
dovecot:
  socket: /run/dovecot/old-stats
  scopes: [global, domain, ip, user]
  filter: [connected, "user=*@example.com", domain=example.*, ip=10.0.0.0/8, "ip=::1", ip=fe80::/10, since=1700000000]
  columns:
    - num_logins
    - auth_failures
  timeout: 2.5s
  max_series: 1_000_000
)",
                                        c);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_TRUE(c.ExporterMetrics);
  EXPECT_EQ(c.Dovecot.Socket, "/run/dovecot/old-stats");
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas between the items would otherwise split this into too many macro arguments. A list of
  // one item, such as Strings{"user"}, does without them.
  EXPECT_EQ(c.Dovecot.Scopes, (Strings{"global", "domain", "ip", "user"}));
  EXPECT_EQ(c.Dovecot.Filter, (Strings{"connected", "user=*@example.com", "domain=example.*", "ip=10.0.0.0/8", "ip=::1",
                                       "ip=fe80::/10", "since=1700000000"}));
  EXPECT_EQ(c.Dovecot.Columns, (Strings{"num_logins", "auth_failures"}));
  EXPECT_EQ(c.Dovecot.Timeout, 2500ms);
  EXPECT_EQ(c.Dovecot.MaxSeries, 1'000'000);
  EXPECT_EQ(c.Port, 9200);
}

TEST(CollectorConfigTest, BadValuesAreOneLineNamingKeyAndValue) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;
  };
  // Five bytes of "/run/" and 103 of "x" make 108, one more than the 107 that the message allows,
  // so the case sits right on the limit.
  const std::string longPath = "/run/" + std::string(103, 'x');
  const Case cases[] = {
      {"block not a mapping", "dovecot: 5",
       "invalid dovecot: line 1: cannot unmarshal !!int `5` into exporter.DovecotConfig"},
      {"socket a list", "dovecot:\n  socket: [a]",
       "invalid dovecot.socket: line 2: cannot unmarshal !!seq into string"},
      {"socket empty", "dovecot:\n  socket: ''", "invalid dovecot.socket \"\": the path must not be empty"},
      {"socket null", "dovecot:\n  socket:", "invalid dovecot.socket \"\": the path must not be empty"},
      {"socket too long for sun_path", "dovecot:\n  socket: " + longPath,
       "invalid dovecot.socket \"" + longPath + "\": longer than 107 bytes, the most a Unix socket path holds"},
      {"scopes a scalar", "dovecot:\n  scopes: user",
       "invalid dovecot.scopes: line 2: cannot unmarshal !!str `user` into []string"},
      {"scopes empty", "dovecot:\n  scopes: []",
       "invalid dovecot.scopes []: name at least one of user, domain, ip, global"},
      {"unknown scope", "dovecot:\n  scopes: [user, users]",
       "invalid dovecot.scopes \"users\": not a scope; use user, domain, ip or global"},
      {"scopes are case-sensitive", "dovecot:\n  scopes: [User]",
       "invalid dovecot.scopes \"User\": not a scope; use user, domain, ip or global"},
      {"session", "dovecot:\n  scopes: [session]",
       "invalid dovecot.scopes \"session\": its rows carry text columns (user, ip, service) that cannot be metric "
       "values"},
      {"command", "dovecot:\n  scopes: [command]",
       "invalid dovecot.scopes \"command\": its rows carry text columns (command name and arguments) that cannot "
       "be metric values"},
      {"duplicate scope", "dovecot:\n  scopes: [user, global, user]", "invalid dovecot.scopes \"user\": listed twice"},
      {"two errors in a list: both named, on one line", "dovecot:\n  scopes: [[a], {b: 1}]",
       "invalid dovecot.scopes: line 2: cannot unmarshal !!seq into string; line 2: cannot unmarshal !!map into "
       "string"},
      {"filter with a TAB", "dovecot:\n  filter: [\"user=a\\tb\"]",
       "invalid dovecot.filter \"user=a\\tb\": a TAB, CR or LF would break the request line"},
      {"filter with a LF", "dovecot:\n  filter: [\"connected\\n\"]",
       "invalid dovecot.filter \"connected\\n\": a TAB, CR or LF would break the request line"},
      {"filter Dovecot does not know", "dovecot:\n  filter: [foo=bar]",
       "invalid dovecot.filter \"foo=bar\": not a filter; use connected, user=<wildcard>, domain=<wildcard>, "
       "ip=<address>[/bits] or since=<unix time>"},
      {"filters are case-sensitive", "dovecot:\n  filter: [Connected]",
       "invalid dovecot.filter \"Connected\": not a filter; use connected, user=<wildcard>, domain=<wildcard>, "
       "ip=<address>[/bits] or since=<unix time>"},
      {"ip not an address", "dovecot:\n  filter: [ip=mail.example.com]",
       "invalid dovecot.filter \"ip=mail.example.com\": not an IPv4 or IPv6 address with an optional /bits"},
      {"ip bits beyond 32", "dovecot:\n  filter: [ip=10.0.0.0/33]",
       "invalid dovecot.filter \"ip=10.0.0.0/33\": not an IPv4 or IPv6 address with an optional /bits"},
      {"ip bits beyond 128", "dovecot:\n  filter: [\"ip=::/129\"]",
       "invalid dovecot.filter \"ip=::/129\": not an IPv4 or IPv6 address with an optional /bits"},
      {"since negative", "dovecot:\n  filter: [since=-5]",
       "invalid dovecot.filter \"since=-5\": not a Unix time in whole seconds"},
      {"since beyond 64 bits", "dovecot:\n  filter: [since=99999999999999999999]",
       "invalid dovecot.filter \"since=99999999999999999999\": not a Unix time in whole seconds"},
      {"column with a dash", "dovecot:\n  columns: [num-logins]",
       "invalid dovecot.columns \"num-logins\": a metric name holds only letters, digits, _ and :"},
      {"column empty", "dovecot:\n  columns: ['']",
       "invalid dovecot.columns \"\": a metric name holds only letters, digits, _ and :"},
      {"timeout not a duration", "dovecot:\n  timeout: soon",
       "invalid dovecot.timeout: line 2: cannot unmarshal !!str `soon` into time.Duration"},
      {"timeout zero", "dovecot:\n  timeout: 0s", "invalid dovecot.timeout \"0s\": must be more than zero"},
      {"timeout negative", "dovecot:\n  timeout: -1s", "invalid dovecot.timeout \"-1s\": must be more than zero"},
      {"max_series text", "dovecot:\n  max_series: many",
       "invalid dovecot.max_series: line 2: cannot unmarshal !!str `many` into int64"},
      {"a line break in the value stays off the line", "dovecot:\n  max_series: \"a\\nb\"",
       "invalid dovecot.max_series: line 2: cannot unmarshal !!str `a b` into int64"},
      {"max_series zero", "dovecot:\n  max_series: 0", "invalid dovecot.max_series \"0\": must be at least 1"},
      {"max_series negative", "dovecot:\n  max_series: -1", "invalid dovecot.max_series \"-1\": must be at least 1"},
      {"exporter_metrics not a boolean", "exporter_metrics: 2",
       "invalid exporter_metrics: line 1: cannot unmarshal !!int `2` into bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so that nothing a wrongly accepted case stored can reach the
    // next one.
    Config cfg = firstRead();
    expectRefused(c.yaml, c.error, cfg);
    // Runs even when expectRefused stopped early. It holds because collector returns the error
    // before it copies anything, so a list such as [User] or [session] must not be found here.
    EXPECT_EQ(cfg.Dovecot.Scopes, Strings{"user"}) << "a refused block applies nothing";
  }
}

}  // namespace
}  // namespace mailgauge::config

namespace mailgauge::config {
namespace {

// Ties the shipped example to the code: each key has to be mentioned in it, and loading it must
// give the same settings as a default record. Changing a default therefore means changing the
// example as well. The file is read from the source tree at run time, so that tree must be present
// where the test runs.
TEST(CollectorConfigTest, TheExampleFileHoldsTheDefaults) {
  const std::string content = testing::ReadFile(std::string(MAILGAUGE_SOURCE_DIR) + "/examples/mailgauge.yaml");
  for (const char* key :
       {"service:", "socket:", "scopes:", "filter:", "columns:", "timeout:", "max_series:", "exporter_metrics:"}) {
    // This is a plain text search, so a key that stands only in a YAML comment of the example
    // counts as present.
    EXPECT_NE(content.find(key), std::string::npos) << key << " is not in the example";
  }
  Config c;
  // These four settings start away from their defaults, so the comparisons below pass only if
  // loading the example puts the defaults back. The filter, columns and timeout start at their
  // defaults, and for them the test shows only that the example does not change them.
  c.Dovecot.Socket = "changed";
  c.Dovecot.Scopes = {"global"};
  c.Dovecot.MaxSeries = 1;
  c.ExporterMetrics = true;
  ASSERT_TRUE(collector(content, c).ok());
  const DovecotConfig d;
  EXPECT_EQ(c.Dovecot.Socket, d.Socket);
  EXPECT_EQ(c.Dovecot.Scopes, d.Scopes);
  EXPECT_EQ(c.Dovecot.Filter, d.Filter);
  EXPECT_EQ(c.Dovecot.Columns, d.Columns);
  EXPECT_EQ(c.Dovecot.Timeout, d.Timeout);
  EXPECT_EQ(c.Dovecot.MaxSeries, d.MaxSeries);
  EXPECT_EQ(c.Dovecot.Service, "old_stats");
  EXPECT_TRUE(c.Dovecot.Metrics.empty());
  EXPECT_FALSE(c.ExporterMetrics);
}

// Covers how the service decides the default socket, and how a list of metrics is read. The same
// setting, the socket, must come out differently for the same absent key depending on the service
// named.
TEST(StatsServiceConfigTest, ServiceSocketAndMetrics) {
  struct Case {
    const char* name;
    std::string yaml;
    std::string service, socket;
    size_t metrics;
  };
  // The socket default follows the service only while the socket key is absent. With "service:
  // stats" alone it becomes /run/dovecot/stats-reader, but a file that names
  // /var/run/dovecot/stats keeps it, although that equals the old default; so comparing the value
  // with the default would not be enough. That case also puts socket before service, so the result
  // must not depend on the order of the keys.
  const Case cases[] = {
      {"no key: old stats on their socket", "port: 1\n", "old_stats", "/var/run/dovecot/stats", 0},
      {"old_stats named", "dovecot:\n  service: old_stats\n", "old_stats", "/var/run/dovecot/stats", 0},
      {"stats: the stats-reader socket", "dovecot:\n  service: stats\n", "stats", "/run/dovecot/stats-reader", 0},
      {"stats with a socket of its own", "dovecot:\n  service: stats\n  socket: /run/dovecot/stats-mailgauge\n",
       "stats", "/run/dovecot/stats-mailgauge", 0},
      {"stats naming the old default socket keeps it", "dovecot:\n  socket: /var/run/dovecot/stats\n  service: stats\n",
       "stats", "/var/run/dovecot/stats", 0},
      {"operator metrics",
       "dovecot:\n  service: stats\n  scopes: [user, domain, global]\n  metrics:\n"
       "    - {name: imap_cmd, group_by: [user], fields: [net_in_bytes, net_out_bytes]}\n"
       "    - name: passdb\n      group_by: [user, result, cache]\n    - name: auth_ok\n",
       "stats", "/run/dovecot/stats-reader", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = firstRead();
    const auto st = collector(c.yaml, cfg);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(cfg.Dovecot.Service, c.service);
    EXPECT_EQ(cfg.Dovecot.Socket, c.socket);
    EXPECT_EQ(cfg.Dovecot.Metrics.size(), c.metrics);
  }
  // The loop's records are gone by now, so the case with the metrics is decoded once more. It is
  // picked by position: index 5 is the last entry, and a case inserted before it means changing
  // this number.
  Config cfg = firstRead();
  ASSERT_TRUE(collector(cases[5].yaml, cfg).ok());
  // Items keep the order of the file, which is what lets the checks below address them by index;
  // they rely on the list holding three.
  const auto& m = cfg.Dovecot.Metrics;
  EXPECT_EQ(m[0].Name, "imap_cmd");
  EXPECT_EQ(m[0].GroupBy, Strings{"user"});
  EXPECT_EQ(m[0].Fields, (Strings{"net_in_bytes", "net_out_bytes"}));
  EXPECT_EQ(m[1].GroupBy, (Strings{"user", "result", "cache"}));
  // The third metric gives only its name, and leaving out group_by and fields must yield empty
  // lists, not an error.
  EXPECT_TRUE(m[2].GroupBy.empty() && m[2].Fields.empty());
}

TEST(StatsServiceConfigTest, BadValuesAreOneLineNamingKeyAndValue) {
  const std::string stats = "dovecot:\n  service: stats\n";
  struct Case {
    const char* name;
    std::string yaml;
    std::string error;
  };
  // A type error inside a metric is reported under dovecot.metrics with its line, whereas a
  // refused value names the member too, as in dovecot.metrics.group_by. A missing name reads as an
  // empty one and is refused as such. In the prefix case the longer imap_cmd comes first and the
  // later imap is the one refused, so the check has to look back at names already listed.
  const Case cases[] = {
      {"unknown service", "dovecot:\n  service: stat",
       "invalid dovecot.service \"stat\": use old_stats (Dovecot 2.3's old statistics) or stats (the statistics "
       "service of 2.3 and 2.4)"},
      {"service a list", "dovecot:\n  service: [stats]",
       "invalid dovecot.service: line 2: cannot unmarshal !!seq into string"},
      {"metrics with old stats", "dovecot:\n  metrics: [{name: a}]",
       "invalid dovecot.metrics [a]: applies to dovecot.service: stats only"},
      {"metrics not a list", stats + "  metrics: {name: a}",
       "invalid dovecot.metrics: line 3: cannot unmarshal !!map into []exporter.StatsMetricConfig"},
      {"metric not a mapping", stats + "  metrics: [a]",
       "invalid dovecot.metrics: line 3: cannot unmarshal !!str `a` into exporter.StatsMetricConfig"},
      {"group_by a scalar", stats + "  metrics: [{name: a, group_by: user}]",
       "invalid dovecot.metrics: line 3: cannot unmarshal !!str `user` into []string"},
      {"ip scope", stats + "  scopes: [user, ip]",
       "invalid dovecot.scopes \"ip\": the statistics service has no per-IP metrics; use user, domain or global"},
      {"EXPORT filter", stats + "  filter: [connected]",
       "invalid dovecot.filter \"connected\": EXPORT filters apply to dovecot.service: old_stats only"},
      {"no name", stats + "  metrics: [{group_by: [user]}]",
       "invalid dovecot.metrics.name \"\": a metric name holds only letters, digits and _"},
      {"name with a dash", stats + "  metrics: [{name: imap-cmd}]",
       "invalid dovecot.metrics.name \"imap-cmd\": a metric name holds only letters, digits and _"},
      {"a shipped name", stats + "  metrics: [{name: mailgauge_logins}]",
       "invalid dovecot.metrics.name \"mailgauge_logins\": names starting with mailgauge_ are the shipped "
       "metrics' own"},
      {"a name and _ begin another", stats + "  metrics: [{name: imap_cmd}, {name: imap}]",
       "invalid dovecot.metrics.name \"imap\": a prefix of imap_cmd before a _: the rows of the two could not be "
       "told apart"},
      {"a name twice", stats + "  metrics: [{name: a}, {name: a}]", "invalid dovecot.metrics.name \"a\": listed twice"},
      {"group_by not a label name", stats + "  metrics: [{name: a, group_by: [__user]}]",
       "invalid dovecot.metrics.group_by \"__user\": a label name holds only letters, digits and _, starts with no "
       "digit and not with __"},
      {"group_by twice", stats + "  metrics: [{name: a, group_by: [user, user]}]",
       "invalid dovecot.metrics.group_by \"user\": listed twice"},
      {"field not a name", stats + "  metrics: [{name: a, fields: [\"net in\"]}]",
       "invalid dovecot.metrics.fields \"net in\": a field name holds only letters, digits and _"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = firstRead();
    expectRefused(c.yaml, c.error, cfg);
    // Nearly every case sets the service to stats, so finding old_stats here shows that the valid
    // part of a refused block was held back together with the bad value.
    EXPECT_EQ(cfg.Dovecot.Service, "old_stats") << "a refused block applies nothing";
  }
}

}  // namespace
}  // namespace mailgauge::config
