/*
 * Runs whole scrapes without a network: a registry is filled with fake collectors, ServeMetrics
 * gathers it for a ScrapeRequest, and a writer records the status, headers and body. The format
 * tests decode the body and compare it with known values or with a plain or delimited reply.
 * Others cover gather errors, clients that leave, deadlines and the limits kept by GatherSlots.
 * The tests of those limits hold scrapes on other threads at a Gate, and their order matters: wait
 * until the held scrape has entered, act, open the gate, then join.
 */
#include "platform/promhttp/handler.hpp"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zstd.h>

#include <cmath>
#include <future>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "platform/promhttp/metrics.pb.h"
#include "platform/prom/fake_collector.hpp"
#include "support/gate.hpp"
#include "support/gunzip.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"

namespace mailgauge::promhttp {
namespace {

using mailgauge::testing::RecordingWriter;
using mailgauge::testing::StalledWriter;
using prom::Collector;
using prom::ConstMetric;
using prom::Desc;
using prom::MetricSink;
using prom::Registry;
using prom::ValueType;
using prom::testing::FakeCollector;
using prom::testing::MakeDesc;
namespace dto = io::prometheus::client;

constexpr const char* kTextType = "text/plain; version=0.0.4; charset=utf-8; escaping=underscores";
constexpr const char* kProtoPrefix = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;";

// A small scrape with every kind, labels in and out of order, escapes and odd values.
std::shared_ptr<Registry> smallRegistry() {
  auto c = std::make_shared<FakeCollector>();
  const auto up = MakeDesc("dovecot_up", "Whether scraping Dovecot's metrics was successful.", {"scope"});
  const auto logins = MakeDesc("dovecot_user_logins", "Logins \\ per\nuser.", {"user"});
  const auto cpu = MakeDesc("custom_process_cpu_seconds_total", "Total user and system CPU time.");
  const auto pair = MakeDesc("mail_pair", "Two labels.", {"zone", "host"});
  // Rows are added out of order, so the tests can see the sorting: the logins go in as bob,
  // al"ice, é and the empty user, and come out as empty, al"ice, bob, é.
  c->Add(up, ValueType::kGauge, 1, {"user"});
  c->Add(logins, ValueType::kUntyped, 3, {"bob"});
  c->Add(logins, ValueType::kUntyped, std::numeric_limits<double>::quiet_NaN(), {"al\"ice\n\\"});
  c->Add(logins, ValueType::kUntyped, -std::numeric_limits<double>::infinity(), {"\xc3\xa9"});
  c->Add(logins, ValueType::kUntyped, 1.5e-5, {""});
  c->Add(cpu, ValueType::kCounter, 1.7e9);
  c->Add(pair, ValueType::kGauge, 2, {"eu", "h1"});
  auto reg = std::make_shared<Registry>();
  EXPECT_TRUE(reg->Register(c).ok());
  return reg;
}

// Enough rows that every stage works through several chunks.
std::shared_ptr<Registry> largeRegistry() {
  auto c = std::make_shared<FakeCollector>();
  const auto a = MakeDesc("dovecot_user_logins", "Logins.", {"user"});
  const auto b = MakeDesc("dovecot_user_bytes", "Bytes.", {"user"});
  for (int i = 0; i < 6000; ++i) {
    // 7919 shares no factor with 6000, so the 6000 names are distinct and unsorted: user0,
    // user1919, user3838, user5757, user1676 and so on. A repeated name would be a duplicate
    // metric and turn the reply into a 500.
    const std::string user = "user" + std::to_string(i * 7919 % 6000) + "@example.org";
    c->Add(a, ValueType::kUntyped, i, {user});
    c->Add(b, ValueType::kUntyped, i * 1.25, {user});
  }
  auto reg = std::make_shared<Registry>();
  EXPECT_TRUE(reg->Register(c).ok());
  return reg;
}

RecordingWriter serve(const Registry& reg, std::string_view accept = {}, std::string_view encoding = {}) {
  RecordingWriter w;
  // The request holds the two header values only for this call, which returns when the reply is
  // done, so callers may pass temporary strings. An empty value stands for a header that was not
  // sent.
  ServeMetrics(reg, ScrapeRequest{accept, encoding}, w);
  return w;
}

std::string gunzip(const std::string& in) {
  auto body = mailgauge::testing::Gunzip(in);
  EXPECT_TRUE(body.has_value()) << "one whole gzip member, nothing after it";
  return body.value_or("");
}

std::string unzstd(const std::string& in) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::string out;
  char buf[16384];
  // Starts nonzero so that an empty reply, which never enters the loop, fails the check below.
  // Zstd returns 0 only once a frame is fully decoded and flushed, so a truncated frame or an
  // error leaves it nonzero too.
  size_t left = 1;
  while (src.pos < src.size) {
    ZSTD_outBuffer dst{buf, sizeof buf, 0};
    left = ZSTD_decompressStream(d, &dst, &src);
    if (ZSTD_isError(left)) break;
    out.append(buf, dst.pos);
  }
  ZSTD_freeDCtx(d);
  EXPECT_EQ(left, 0u) << "zstd frame must be complete";
  return out;
}

std::vector<dto::MetricFamily> decodeDelimited(const std::string& body) {
  std::vector<dto::MetricFamily> out;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  uint32_t size = 0;
  // Each family is a varint length followed by that many bytes of message. The read fails at the
  // end of the body, which ends the loop.
  while (in.ReadVarint32(&size)) {
    // The limit stops the parser at the end of this family; without it, parsing would run on into
    // the next length prefix. It must be popped before that prefix is read.
    const auto limit = in.PushLimit(static_cast<int>(size));
    dto::MetricFamily mf;
    EXPECT_TRUE(mf.ParseFromCodedStream(&in));
    EXPECT_TRUE(in.ConsumedEntireMessage());
    in.PopLimit(limit);
    out.push_back(std::move(mf));
  }
  // The loop also ends on a broken length prefix, so this confirms that the whole body was used
  // up.
  EXPECT_EQ(in.CurrentPosition(), static_cast<int>(body.size()));
  return out;
}

TEST(ServeMetrics, DefaultsToPlainText) {
  const auto w = serve(*smallRegistry());
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Sent().Get("Content-Type"), kTextType);
  EXPECT_FALSE(w.Sent().Has("Content-Encoding"));
  // Families come out sorted by name, metrics by label value and labels by name, so host precedes
  // zone although it was declared second. Label values escape the quote, the backslash and the
  // newline; the é passes through as its two UTF-8 bytes and sorts last, after the ASCII names.
  EXPECT_EQ(w.Body(),
            "# HELP custom_process_cpu_seconds_total Total user and system CPU time.\n"
            "# TYPE custom_process_cpu_seconds_total counter\n"
            "custom_process_cpu_seconds_total 1.7e+09\n"
            "# HELP dovecot_up Whether scraping Dovecot's metrics was successful.\n"
            "# TYPE dovecot_up gauge\n"
            "dovecot_up{scope=\"user\"} 1\n"
            "# HELP dovecot_user_logins Logins \\\\ per\\nuser.\n"
            "# TYPE dovecot_user_logins untyped\n"
            "dovecot_user_logins{user=\"\"} 1.5e-05\n"
            "dovecot_user_logins{user=\"al\\\"ice\\n\\\\\"} NaN\n"
            "dovecot_user_logins{user=\"bob\"} 3\n"
            "dovecot_user_logins{user=\"\xc3\xa9\"} -Inf\n"
            "# HELP mail_pair Two labels.\n"
            "# TYPE mail_pair gauge\n"
            "mail_pair{host=\"h1\",zone=\"eu\"} 2\n");

  // A registry without collectors is still a successful scrape, with an empty body.
  const auto empty = serve(Registry{});
  EXPECT_EQ(empty.Status(), 200);
  EXPECT_EQ(empty.Body(), "");
}

TEST(ServeMetrics, CompressedBodiesMatchThePlainOne) {
  struct Case {
    const char* name;
    const char* acceptEncoding;
    const char* contentEncoding;  // empty: none
  };
  // The third case is a tie, which identity wins. The fourth refuses identity but offers nothing
  // else, and is still served uncompressed rather than turned away.
  const Case cases[] = {
      {"gzip", "gzip", "gzip"},
      {"zstd_preferred", "zstd;q=0.9, gzip;q=0.5", "zstd"},
      {"gzip_and_identity", "gzip, identity", ""},
      {"identity_refused", "identity;q=0", ""},
  };
  // The empty registry matters here as well: its compressed replies must still be a complete gzip
  // member or zstd frame that decodes to nothing.
  for (const auto& reg : {smallRegistry(), largeRegistry(), std::make_shared<Registry>()}) {
    const std::string plain = serve(*reg).Body();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto w = serve(*reg, "", c.acceptEncoding);
      EXPECT_EQ(w.Status(), 200);
      EXPECT_EQ(w.Sent().Get("Content-Type"), kTextType);
      EXPECT_EQ(w.Sent().Get("Content-Encoding"), c.contentEncoding);
      // Get gives an empty string when the header is absent, so this separate check tells a
      // missing header from one sent with an empty value.
      EXPECT_EQ(w.Sent().Has("Content-Encoding"), *c.contentEncoding != '\0');
      const std::string body = std::string_view(c.contentEncoding) == "gzip"   ? gunzip(w.Body())
                               : std::string_view(c.contentEncoding) == "zstd" ? unzstd(w.Body())
                                                                               : w.Body();
      // On a mismatch this prints just the two sizes; the large bodies run to hundreds of
      // kilobytes.
      EXPECT_TRUE(body == plain) << "decoded body differs (" << body.size() << " vs " << plain.size() << " bytes)";
    }
  }
}

TEST(ServeMetrics, DelimitedProtobufDecodes) {
  const auto w = serve(*smallRegistry(), std::string(kProtoPrefix) + "encoding=delimited");
  EXPECT_EQ(w.Sent().Get("Content-Type"),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
            "escaping=underscores");
  const auto fams = decodeDelimited(w.Body());
  ASSERT_EQ(fams.size(), 4u);
  EXPECT_EQ(fams[0].name(), "custom_process_cpu_seconds_total");
  EXPECT_EQ(fams[0].type(), dto::COUNTER);
  EXPECT_EQ(fams[0].metric(0).counter().value(), 1.7e9);
  EXPECT_EQ(fams[0].metric(0).label_size(), 0);
  EXPECT_EQ(fams[1].name(), "dovecot_up");
  EXPECT_EQ(fams[1].type(), dto::GAUGE);

  const auto& logins = fams[2];
  EXPECT_EQ(logins.help(), "Logins \\ per\nuser.");
  EXPECT_EQ(logins.type(), dto::UNTYPED);
  // The indexes below follow the sorted label values: 0 is the empty user, 1 is al"ice, 2 is bob
  // and 3 is é.
  ASSERT_EQ(logins.metric_size(), 4);
  EXPECT_EQ(logins.metric(0).label(0).value(), "");
  EXPECT_EQ(logins.metric(0).untyped().value(), 1.5e-5);
  EXPECT_EQ(logins.metric(1).label(0).value(), "al\"ice\n\\");
  EXPECT_TRUE(std::isnan(logins.metric(1).untyped().value()));
  EXPECT_EQ(logins.metric(3).label(0).value(), "\xc3\xa9");
  EXPECT_EQ(logins.metric(3).untyped().value(), -std::numeric_limits<double>::infinity());
  // The value must sit only in the field that matches the family's type, as a reader picks the
  // field by that type.
  EXPECT_FALSE(logins.metric(0).has_gauge() || logins.metric(0).has_counter());

  const auto& pair = fams[3].metric(0);
  ASSERT_EQ(pair.label_size(), 2);
  EXPECT_EQ(pair.label(0).name(), "host");
  EXPECT_EQ(pair.label(1).name(), "zone");
  EXPECT_EQ(pair.gauge().value(), 2);

  // Large families take multi-byte length prefixes and span several chunks.
  const auto large = decodeDelimited(serve(*largeRegistry(), std::string(kProtoPrefix) + "encoding=delimited").Body());
  ASSERT_EQ(large.size(), 2u);
  // Index 1 is dovecot_user_logins, since dovecot_user_bytes sorts before it.
  EXPECT_EQ(large[1].metric_size(), 6000);
}

TEST(ServeMetrics, ProtobufTextFormsParseToTheDelimitedFamilies) {
  const auto reg = smallRegistry();
  const auto want = decodeDelimited(serve(*reg, std::string(kProtoPrefix) + "encoding=delimited").Body());
  struct Case {
    const char* encoding;
    const char* separator;
  };
  // The text form spreads a family over several lines and ends it with a blank line; the compact
  // form puts each on one line. The newline in the logins help text is escaped in both, so it
  // cannot split a family.
  for (const Case c : {Case{"text", "\n\n"}, Case{"compact-text", "\n"}}) {
    SCOPED_TRACE(c.encoding);
    const auto w = serve(*reg, std::string(kProtoPrefix) + "encoding=" + c.encoding);
    std::vector<std::string> parts;
    std::string_view body = w.Body();
    for (size_t at; (at = body.find(c.separator)) != std::string_view::npos;) {
      parts.emplace_back(body.substr(0, at));
      body.remove_prefix(at + std::string_view(c.separator).size());
    }
    // Each family, the last one included, ends with the separator, so nothing may remain after the
    // final cut.
    EXPECT_EQ(body, "");
    ASSERT_EQ(parts.size(), want.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      dto::MetricFamily got;
      ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(parts[i], &got)) << parts[i];
      // Comparing the printed form lets the NaN sample match itself, which a comparison of the
      // numbers would not.
      EXPECT_EQ(got.ShortDebugString(), want[i].ShortDebugString());
    }
  }
}

TEST(ServeMetrics, GatherErrorsGive500) {
  const auto m = MakeDesc("m", "help", {"user"});
  struct Case {
    const char* name;
    int copies;
    std::string errorText;
  };
  const std::string dup =
      R"(collected metric "m" { label:{name:"user" value:"alice"} untyped:{value:1}} was collected before with the same name and label values)";
  // The first copy is accepted and each further one is an error: two copies give one error, shown
  // bare, and three give two, listed under a count.
  const Case cases[] = {
      {"one", 2, dup},
      {"several", 3, "2 error(s) occurred:\n* " + dup + "\n* " + dup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeCollector>();
    fake->Add(MakeDesc("fine", "Fine."), ValueType::kGauge, 1);
    for (int i = 0; i < c.copies; ++i) fake->Add(m, ValueType::kUntyped, 1, {"alice"});
    Registry reg;
    ASSERT_TRUE(reg.Register(fake).ok());
    // Asks for gzipped protobuf to show that an error ignores both choices and goes out as plain,
    // uncompressed text. The valid metric "fine" must not leak into the body either, so nothing
    // may be sent before the gather has succeeded.
    const auto w = serve(reg, std::string(kProtoPrefix) + "encoding=delimited", "gzip");
    EXPECT_EQ(w.Status(), 500);
    EXPECT_EQ(w.Sent().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.Sent().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.Sent().Has("Content-Encoding"));
    EXPECT_EQ(w.Body(), "An error has occurred while serving metrics:\n\n" + c.errorText + "\n");
  }
}

TEST(ServeMetrics, StopsWritingOnceTheClientIsGone) {
  const auto reg = largeRegistry();
  for (const char* encoding : {"", "gzip", "zstd"}) {
    for (const char* format : {"",
                               "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                               "encoding=delimited"}) {
      SCOPED_TRACE(std::string(encoding) + " " + format);
      RecordingWriter w(/*refuseAfter=*/1);
      ServeMetrics(*reg, ScrapeRequest{format, encoding}, w);
      // One write is accepted and the second is refused, and the writer counts both. The large
      // registry is needed so that even a compressed reply takes more than one write; with a
      // single one, the refusal would never happen.
      EXPECT_EQ(w.Writes(), 2u) << "the refused write must be the last";
    }
  }
}

TEST(ServeMetrics, TextBodyPassesPromtool) {
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed";
  for (const auto& reg : {smallRegistry(), largeRegistry()}) {
    mailgauge::testing::TempDir dir;
    const std::string file = dir.File("metrics.txt");
    mailgauge::testing::WriteFile(file, serve(*reg).Body());
    // The body reaches promtool on its standard input. Its error output is joined to the pipe
    // because popen captures only standard output, and the complaints are wanted in the failure
    // message.
    const std::string cmd = "/usr/bin/promtool check metrics < '" + file + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    // Called only after the pipe was read to its end; closing it earlier could cut promtool off
    // while it still writes and change its exit status.
    const int status = pclose(p);
    // The exit code has a meaning only if the process ended normally, so WIFEXITED is tested
    // first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  }
}

}  // namespace
}  // namespace mailgauge::promhttp

namespace mailgauge::promhttp {
namespace {

TEST(ScrapeDeadline, ThePrometheusHeaderLessAMargin) {
  using namespace std::chrono_literals;
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* header;
    std::optional<std::chrono::milliseconds> left;  // none: no deadline
  };
  // The margin is a tenth of the timeout but at most half a second: 2 s loses 0.2 s and 10 s loses
  // 0.5 s. Timeouts are capped at one day, so 1e6 gives 86400 s less 0.5 s. Spaces around the
  // number are accepted, while zero, negative, non-finite or partly numeric values mean no
  // deadline.
  const Case cases[] = {
      {"10", 9500ms}, {"2", 1800ms}, {"0.3", 270ms}, {" 5 ", 4500ms}, {"1e6", 86399500ms}, {"", {}},    {"abc", {}},
      {"0", {}},      {"-1", {}},    {"inf", {}},    {"nan", {}},     {"10s", {}},         {"1,5", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto got = ScrapeDeadline(c.header, now);
    ASSERT_EQ(got.has_value(), c.left.has_value());
    if (got) {
      // The header is a decimal fraction of seconds, so the result may be off by a few
      // nanoseconds; rounding to milliseconds absorbs that.
      EXPECT_EQ(std::chrono::round<std::chrono::milliseconds>(*got - now), *c.left);
    }
  }
}

// A collector that reports the deadline its sink carries.
class DeadlineProbe : public Collector {
 public:
  void Collect(MetricSink& sink) const override { seen = sink.Deadline(); }
  // Mutable because Collect is const. Each scrape overwrites it, so it holds the deadline of the
  // latest one.
  mutable std::optional<std::chrono::steady_clock::time_point> seen;
};

TEST(ServeMetrics, HandsTheScrapeDeadlineToCollectors) {
  auto probe = std::make_shared<DeadlineProbe>();
  Registry reg;
  ASSERT_TRUE(reg.Register(probe).ok());
  RecordingWriter w;
  ServeMetrics(reg, ScrapeRequest{{}, {}, {}}, w);
  EXPECT_FALSE(probe->seen.has_value());
  const auto before = std::chrono::steady_clock::now();
  ServeMetrics(reg, ScrapeRequest{{}, {}, "4"}, w);
  ASSERT_TRUE(probe->seen.has_value());
  // A timeout of 4 s less a tenth is 3.6 s. The handler reads the clock after "before" was taken,
  // so its deadline can only be later; checking a lower bound keeps the test independent of the
  // machine's speed.
  EXPECT_GE(*probe->seen, before + std::chrono::milliseconds(3600));
}

// Holds each Collect at a gate, so a test can keep a scrape in its gather.
class HeldCollector : public Collector {
 public:
  explicit HeldCollector(mailgauge::testing::Gate& gate) : gate_(gate) {}
  void Collect(MetricSink& sink) const override {
    gate_.Enter();
    sink.Send(ConstMetric{desc_.get(), ValueType::kGauge, 1, {}});
  }

 private:
  // Held by reference, so the gate must outlive the collector and any scrape that is still inside
  // Collect.
  mailgauge::testing::Gate& gate_;
  // Kept as a member because the metric carries a bare pointer to it.
  const std::shared_ptr<const Desc> desc_ = MakeDesc("held", "Held.");
};


TEST(ServeMetrics, BoundedGathersHoldNoSlotWhileSendingAndRefuseWith503WhenNoneComesFree) {
  GatherSlots slots(1);
  const auto reg = largeRegistry();

  // A reader that stalls in the middle of its reply leaves the one slot free.
  mailgauge::testing::Gate reading;
  StalledWriter stalled(reading);
  auto sending = std::async(std::launch::async, [&] { ServeMetrics(*reg, ScrapeRequest{}, stalled, &slots); });
  // Once the writer has been entered, the gather is over and the reply is on its way, so the slot
  // should be free again.
  ASSERT_TRUE(reading.WaitEntered(1));
  RecordingWriter meanwhile;
  // With a single slot, this scrape succeeds only if the stalled one gave its slot back before it
  // began to write.
  ServeMetrics(*reg, ScrapeRequest{}, meanwhile, &slots);
  EXPECT_EQ(meanwhile.Status(), 200);
  // The gate must open before the join, or the stalled scrape would never finish and get() would
  // wait forever.
  reading.Open();
  sending.get();
  EXPECT_EQ(stalled.Status(), 200);
  EXPECT_EQ(stalled.Body(), meanwhile.Body());

  // A scrape held in its gather keeps it; the next waits within its scraper's
  // timeout, then is refused.
  mailgauge::testing::Gate collecting;
  Registry heldReg;
  ASSERT_TRUE(heldReg.Register(std::make_shared<HeldCollector>(collecting)).ok());
  RecordingWriter first;
  auto gathering = std::async(std::launch::async, [&] { ServeMetrics(heldReg, ScrapeRequest{}, first, &slots); });
  ASSERT_TRUE(collecting.WaitEntered(1));
  RecordingWriter refused;
  // The timeout of 0.2 s less its margin leaves about 0.18 s to wait for the slot, which keeps the
  // refusal quick.
  ServeMetrics(*reg, ScrapeRequest{{}, {}, "0.2"}, refused, &slots);
  EXPECT_EQ(refused.Status(), 503);
  EXPECT_EQ(refused.Body(), "Limit of concurrent scrapes reached (1), try again later.\n");
  EXPECT_EQ(refused.Sent().Get("Content-Type"), "text/plain; charset=utf-8");
  collecting.Open();
  gathering.get();
  EXPECT_EQ(first.Status(), 200);
  RecordingWriter after;
  ServeMetrics(*reg, ScrapeRequest{}, after, &slots);
  EXPECT_EQ(after.Status(), 200) << "the slot came back";
}

// Time a request spent before the handler (waiting for a thread, a password check)
// comes off its wait for a place, so the waits add up to one bound.
TEST(ServeMetrics, WaitForAPlaceCountsFromTheRequestsArrival) {
  GatherSlots slots(1);
  mailgauge::testing::Gate collecting;
  Registry held;
  ASSERT_TRUE(held.Register(std::make_shared<HeldCollector>(collecting)).ok());
  RecordingWriter first;
  auto gathering = std::async(std::launch::async, [&] { ServeMetrics(held, ScrapeRequest{}, first, &slots); });
  ASSERT_TRUE(collecting.WaitEntered(1));
  // The place comes free a second from now; a request that already waited its 5 s
  // elsewhere must not wait for it.
  auto freeing = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    collecting.Open();
  });
  RecordingWriter late;
  // The last field is the arrival time, set 6 s back, so the 5 s allowed for waiting are already
  // spent and the refusal comes at once. If the wait were counted from this call, the place freed
  // after 1 s would be taken and the status would be 200.
  ServeMetrics(*largeRegistry(), ScrapeRequest{{}, {}, {}, std::chrono::steady_clock::now() - std::chrono::seconds(6)},
               late, &slots);
  EXPECT_EQ(late.Status(), 503);
  freeing.get();
  gathering.get();
  EXPECT_EQ(first.Status(), 200);
}

// Unlike the gathering places, the memory bound counts what a reply keeps until its
// last byte: clients that ask and never read hold it, so they cannot pile up replies.
TEST(ServeMetrics, RepliesHeldBySlowReadersCountAgainstTheMemoryBound) {
  const auto reg = largeRegistry();
  struct Case {
    const char* name;
    uint64_t byte_limit;
    int meanwhile_status;  // of a scrape while the first ones stall
  };
  // With a limit of one byte, any reply is too large, so only the scrapes that are let in
  // regardless get through. With 1 GiB the same replies fit, and one more is served beside them.
  const Case cases[] = {
      {"no room beyond the few always let in: the next waits, then is refused", 1, 503},
      {"room for several", uint64_t{1} << 30, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A slot count of 0 sets no bound on the number of gathers, which leaves the byte limit as the
    // only reason to refuse.
    GatherSlots slots(0, c.byte_limit);
    mailgauge::testing::Gate reading;
    std::vector<std::unique_ptr<StalledWriter>> stalled;
    std::vector<std::future<void>> sending;
    for (size_t i = 0; i < GatherSlots::kAlwaysLetIn; ++i) {
      stalled.push_back(std::make_unique<StalledWriter>(reading));
      // The writer's pointer is copied into the lambda when it is made, because back() names
      // another writer after the next push. The unique_ptr keeps each writer at its address while
      // the vector grows.
      sending.push_back(std::async(std::launch::async,
                                   [&, w = stalled.back().get()] { ServeMetrics(*reg, ScrapeRequest{}, *w, &slots); }));
    }
    // Waits until all of these replies are stalled in a write; before that, some might not count
    // against the limit yet.
    ASSERT_TRUE(reading.WaitEntered(static_cast<int>(GatherSlots::kAlwaysLetIn)));
    RecordingWriter meanwhile;
    ServeMetrics(*reg, ScrapeRequest{{}, {}, "0.2"}, meanwhile, &slots);
    EXPECT_EQ(meanwhile.Status(), c.meanwhile_status);
    if (c.meanwhile_status == 503) {
      EXPECT_EQ(meanwhile.Body(), "Limit of memory for scrapes in flight reached (1 bytes), try again later.\n");
    }
    reading.Open();
    for (auto& s : sending) s.get();
    for (const auto& w : stalled) EXPECT_EQ(w->Status(), 200) << "a few scrapes are always let in, however large";
    // If the finished replies were still counted, this scrape would be one too many under the
    // one-byte limit, as the earlier one was, and get a 503.
    RecordingWriter after;
    ServeMetrics(*reg, ScrapeRequest{{}, {}, "0.2"}, after, &slots);
    EXPECT_EQ(after.Status(), 200) << "the replies' bytes came back";
  }
}

}  // namespace
}  // namespace mailgauge::promhttp
