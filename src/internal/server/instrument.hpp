#pragma once
// What mailgauge tells about itself when exporter_metrics is on: the metrics
// endpoint's requests by status and in flight, and the build of this binary,
// under the names operators know from other exporters.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/prom/metric.hpp"
#include "platform/web/router.hpp"

namespace mailgauge::server {

// Thread-safe: the in-flight count is an atomic, the counts by status sit behind
// a lock held only to add one or to copy them; the rest is immutable.
class HandlerMetrics : public prom::Collector {
 public:
  explicit HandlerMetrics(std::string version);

  // The descriptors of what Collect sends, declared when it is registered.
  std::vector<prom::Desc> Descs() const;
  void Collect(prom::MetricSink& ch) const override;

 private:
  friend web::Decorator Instrument(std::shared_ptr<HandlerMetrics> metrics);

  std::string version_;
  prom::Desc requests_desc_;
  prom::Desc in_flight_desc_;
  prom::Desc build_info_desc_;
  std::atomic<int64_t> in_flight_{0};
  mutable std::mutex mu_;
  std::map<int, uint64_t> by_code_;  // guarded by mu_
};

// Counts each request that next serves: in flight while it runs, then by the
// status it answered with (200 when it wrote a body without choosing one, or
// nothing at all). Only what reaches next is counted.
web::Decorator Instrument(std::shared_ptr<HandlerMetrics> metrics);

namespace detail {
// The compiler that built this binary, such as "gcc 12.2.0".
std::string CompilerVersion();
// The source revision the build was configured from; "unknown" outside a checkout.
std::string Revision();
}  // namespace detail

}  // namespace mailgauge::server
