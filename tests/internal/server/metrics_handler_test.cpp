/*
 * Checks the scrape endpoint from the outside: which format and compression it picks from the
 * request headers, and how many threads it uses when several large scrapes overlap. The second
 * test fills a registry, holds all its clients in the middle of a write, counts the threads of the
 * process, and then lets them finish and compares their bodies.
 */
#include "internal/server/metrics_handler.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/fake_http.hpp"
#include "platform/prom/fake_collector.hpp"
#include "support/gate.hpp"

namespace mailgauge::server {
namespace {

using mailgauge::testing::RecordingWriter;
using mailgauge::testing::StalledWriter;

// The request headers reach the negotiation as a scraper sent them, a list split
// over several fields included.
TEST(MetricsHandlerTest, NegotiatesFromTheRequestHeaders) {
  const MetricsHandler handler(std::make_shared<prom::Registry>());
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> headers;
    const char* contentType;
    const char* contentEncoding;
  };
  const Case cases[] = {
      {"no headers", {}, "text/plain; version=0.0.4; charset=utf-8; escaping=underscores", ""},
      {"gzip in a second field",
       {{"Accept-Encoding", "identity;q=0.1"}, {"Accept-Encoding", "gzip"}},
       "text/plain; version=0.0.4; charset=utf-8; escaping=underscores",
       "gzip"},
      {"protobuf",
       {{"Accept", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"}},
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited; "
       "escaping=underscores",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fake::MakeRequest("GET", "/metrics");
    // Add, not Set, because the gzip case needs both Accept-Encoding fields. Gzip is named in the
    // second one alone, so reading just the first would leave the reply uncompressed.
    for (const auto& [name, value] : c.headers) r.Header.Add(name, value);
    RecordingWriter w;
    handler.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Sent().Get("Content-Type"), c.contentType);
    EXPECT_EQ(w.Sent().Get("Content-Encoding"), c.contentEncoding);
  }
}

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is eight characters long, and stoi skips the blanks before the number.
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Large replies are encoded with helper threads; clients that stop reading must
// not make every scrape start helpers of its own.
TEST(MetricsHandlerTest, LargeScrapesShareTheEncoderThreads) {
  auto collector = std::make_shared<prom::testing::FakeCollector>();
  const auto desc = prom::testing::MakeDesc("dovecot_user_logins", "Logins.", {"user"});
  // The reply has to stay large enough to bring in the encoder threads; with few series the bound
  // below would hold without testing anything.
  for (int i = 0; i < 110000; ++i) {
    std::string user = "u";
    user += std::to_string(i);
    collector->Add(desc, prom::ValueType::kUntyped, i, {user});
  }
  auto registry = std::make_shared<prom::Registry>();
  ASSERT_TRUE(registry->Register(collector).ok());
  const MetricsHandler handler(registry);

  constexpr int kScrapes = 6;
  constexpr int kHelpers = 2;
  mailgauge::testing::Gate reading;
  const int before = threadCount();
  std::vector<std::future<void>> scrapes;
  std::vector<std::unique_ptr<StalledWriter>> writers;
  for (int i = 0; i < kScrapes; ++i) {
    writers.push_back(std::make_unique<StalledWriter>(reading));
    // The async policy gives each scrape a thread of its own, which the bound counts on. The
    // writer's pointer is copied into the lambda, since writers.back() changes with the next
    // round.
    scrapes.push_back(std::async(std::launch::async, [&, w = writers.back().get()] {
      handler.ServeHTTP(*w, fake::MakeRequest("GET", "/metrics"));
    }));
  }
  // Once all six are inside a write, they and any helpers are alive together, so the count is
  // taken at the peak.
  ASSERT_TRUE(reading.WaitEntered(kScrapes));
  const int during = threadCount();
  reading.Open();
  for (auto& s : scrapes) s.get();
  // The rise may be 6 + 2 = 8. Two helpers for each scrape would make it 6 + 12 = 18.
  EXPECT_LE(during - before, kScrapes + kHelpers) << "threads besides the scrapes' own";
  for (const auto& w : writers) {
    EXPECT_EQ(w->Status(), 200);
    EXPECT_EQ(w->Body(), writers.front()->Body());
  }
}

}  // namespace
}  // namespace mailgauge::server
