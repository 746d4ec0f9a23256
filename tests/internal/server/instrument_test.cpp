// The metrics endpoint's own counts and the build information.

#include "internal/server/instrument.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "internal/server/fake_http.hpp"
#include "support/recording_sink.hpp"

namespace mailgauge::server {
namespace {

using mailgauge::testing::RecordingSink;
using mailgauge::testing::RecordingWriter;

// The four table handlers and the one that collects from inside add up to three 200s, one 429 and
// one 500. A handler that sets no status counts as 200, whether or not it wrote a body.
TEST(HandlerMetricsTest, CountsEachAnswerByStatusAndTheOnesInFlight) {
  // The decorator and the test share this object, so what the wrapped handlers cause can be read
  // back through Collect.
  auto metrics = std::make_shared<HandlerMetrics>("1.0.0");
  const web::Decorator instrument = Instrument(metrics);
  struct Case {
    const char* name;
    web::Handler serve;
  };
  const Case cases[] = {
      {"body without a status is 200", [](web::ResponseWriter& w, const web::Request&) { (void)w.Write("x"); }},
      {"too many requests", [](web::ResponseWriter& w, const web::Request&) { w.WriteHeader(429); }},
      {"gather failed",
       [](web::ResponseWriter& w, const web::Request&) {
         w.WriteHeader(500);
         (void)w.Write("e");
       }},
      {"nothing written is 200", [](web::ResponseWriter&, const web::Request&) {}},
  };
  const web::Request r = fake::MakeRequest("GET", "/metrics");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w;
    instrument(c.serve)(w, r);
  }
  // Seen from inside a request, the gauge counts that request.
  RecordingWriter w;
  RecordingSink inside;
  // Collecting while the handler runs sees the gauge at 1; the second collection, after the
  // return, must find it back at 0. This handler writes nothing and so adds the third 200.
  instrument([&](web::ResponseWriter&, const web::Request&) { metrics->Collect(inside); })(w, r);
  EXPECT_EQ(inside.Values()["promhttp_metric_handler_requests_in_flight"], 1);

  RecordingSink after;
  metrics->Collect(after);
  // Comparing the whole map also catches extra or missing series. 503 must be exported at 0 before
  // it first occurs, and the build information is a constant 1 whose content is in its labels.
  EXPECT_EQ(after.Values(), (std::map<std::string, double>{
                                {"promhttp_metric_handler_requests_total{code=200}", 3},
                                {"promhttp_metric_handler_requests_total{code=429}", 1},
                                {"promhttp_metric_handler_requests_total{code=500}", 1},
                                {"promhttp_metric_handler_requests_total{code=503}", 0},
                                {"promhttp_metric_handler_requests_in_flight", 0},
                                {"mailgauge_build_info{version=1.0.0,revision=" + detail::Revision() +
                                     ",compiler=" + detail::CompilerVersion() + "}",
                                 1},
                            }));
  EXPECT_TRUE(detail::CompilerVersion().starts_with("gcc ") || detail::CompilerVersion().starts_with("clang "));
}

}  // namespace
}  // namespace mailgauge::server
