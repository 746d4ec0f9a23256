/*
 * Wraps a handler so that the requests it serves are counted, and turns those counts into metrics
 * when they are collected. The decorator shares one HandlerMetrics between requests: it raises the
 * in-flight gauge, runs the handler against a recording writer, then adds one under the status
 * recorded. Collect reads the same counters, so a scrape that itself passes through the decorator
 * sees itself in flight but not yet in the totals by status.
 */
#include "internal/server/instrument.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace mailgauge::server {
namespace {

#ifndef MAILGAUGE_REVISION
#define MAILGAUGE_REVISION "unknown"
#endif

// Notes the status a handler answers with and passes everything on.
class StatusRecorder : public web::ResponseWriter {
 public:
  explicit StatusRecorder(web::ResponseWriter& w) : w_(w) {}
  web::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    // The first status wins: a handler that sends 200 and then tries 500 is counted under 200,
    // though both calls are passed on.
    if (status_ == 0) status_ = status;
    w_.WriteHeader(status);
  }
  utils::Result<size_t> Write(std::string_view data) override {
    // A body written before any status implies 200, so a later WriteHeader(500) no longer changes
    // what is counted.
    if (status_ == 0) status_ = 200;
    return w_.Write(data);
  }
  bool ClientGone() const override { return w_.ClientGone(); }
  int Status() const { return status_ == 0 ? 200 : status_; }

 private:
  web::ResponseWriter& w_;
  int status_ = 0;
};

}  // namespace

namespace detail {

std::string CompilerVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

std::string Revision() { return MAILGAUGE_REVISION; }

}  // namespace detail

HandlerMetrics::HandlerMetrics(std::string version)
    : version_(std::move(version)),
      requests_desc_("promhttp_metric_handler_requests_total", "Total number of scrapes by HTTP status code.",
                     {"code"}),
      in_flight_desc_("promhttp_metric_handler_requests_in_flight", "Current number of scrapes being served.", {}),
      build_info_desc_("mailgauge_build_info",
                       "A metric with a constant '1' value labeled by version, revision and compiler from which "
                       "mailgauge was built.",
                       {"version", "revision", "compiler"}) {
  // As other exporters do, the usual answers show from the start, at 0.
  for (const int code : {200, 500, 503}) by_code_[code] = 0;
}

std::vector<prom::Desc> HandlerMetrics::Descs() const { return {requests_desc_, in_flight_desc_, build_info_desc_}; }

void HandlerMetrics::Collect(prom::MetricSink& ch) const {
  std::map<int, uint64_t> counts;
  {
    // Copied under the lock so that building and sending the metrics does not hold up requests
    // that are finishing.
    std::lock_guard lock(mu_);
    counts = by_code_;
  }
  for (const auto& [code, n] : counts) {
    const std::string text = std::to_string(code);
    const std::string_view label = text;
    if (auto m = prom::NewConstMetric(requests_desc_, prom::ValueType::kCounter, static_cast<double>(n), {&label, 1});
        m.ok()) {
      ch.Send(*m);
    }
  }
  if (auto m = prom::NewConstMetric(in_flight_desc_, prom::ValueType::kGauge,
                                    static_cast<double>(in_flight_.load(std::memory_order_relaxed)));
      m.ok()) {
    ch.Send(*m);
  }
  // Named locals, because labels holds views: a temporary string would be gone before the metric
  // is built.
  const std::string revision = detail::Revision();
  const std::string compiler = detail::CompilerVersion();
  const std::array<std::string_view, 3> labels = {version_, revision, compiler};
  if (auto m = prom::NewConstMetric(build_info_desc_, prom::ValueType::kGauge, 1, labels); m.ok()) ch.Send(*m);
}

web::Decorator Instrument(std::shared_ptr<HandlerMetrics> metrics) {
  return [metrics = std::move(metrics)](web::Handler next) -> web::Handler {
    return [metrics, next = std::move(next)](web::ResponseWriter& w, const web::Request& r) {
      struct InFlight {
        explicit InFlight(std::atomic<int64_t>& n) : N(n) { N.fetch_add(1, std::memory_order_relaxed); }
        ~InFlight() { N.fetch_sub(1, std::memory_order_relaxed); }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
        std::atomic<int64_t>& N;
      };
      StatusRecorder recorder(w);
      {
        // The inner scope lowers the gauge before the lock below is taken. The destructor also
        // lowers it when next throws, and then no status is counted.
        const InFlight counted(metrics->in_flight_);
        next(recorder, r);
      }
      // A status not met before, such as 404, gets its map entry at 0 here and leaves with 1.
      std::lock_guard lock(metrics->mu_);
      ++metrics->by_code_[recorder.Status()];
    };
  };
}

}  // namespace mailgauge::server
