#include "internal/server/metrics_handler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/server/fake_http.hpp"

namespace mailgauge::server {
namespace {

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
    for (const auto& [name, value] : c.headers) r.Header.Add(name, value);
    fake::FakeResponseWriter w;
    handler.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Sent().Get("Content-Type"), c.contentType);
    EXPECT_EQ(w.Sent().Get("Content-Encoding"), c.contentEncoding);
  }
}

}  // namespace
}  // namespace mailgauge::server
