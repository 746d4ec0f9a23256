#pragma once
// Every route of the service and what stands in front of each, composed in one
// place.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/server/instrument.hpp"
#include "platform/prom/registry.hpp"
#include "platform/web/router.hpp"
#include "platform/webconfig/source.hpp"
#include "pkg/utils/duration.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::server {

// Where the health check answers.
inline constexpr std::string_view kHealthzPath = "/healthz";

// What the service's routes are made from, as set-up knows it.
struct Service {
  std::string Name;
  std::string Version;
  std::string MetricsPath;
  std::shared_ptr<const prom::Registry> Registry;  // what the metrics path gathers from
  int64_t MaxConcurrentScrapes = 0;                // 0: no bound
  uint64_t MaxScrapeMemory = 0;                    // 0: no bound
  bool UseRateLimit = false;
  utils::Duration RateLimitInterval{0};
  int64_t RateLimitSize = 0;
  std::shared_ptr<webconfig::Source> WebConfig;            // may be null
  std::shared_ptr<server::HandlerMetrics> HandlerMetrics;  // may be null
};

// Builds every handler of service (health check, metrics, landing page, icon)
// and composes them on router; set-up only. Fails when the landing page cannot
// be rendered (logged) or a pattern is refused, as Compose.
utils::Status BuildRoutes(web::Router& router, const Service& service);

// What the routes are built from. The optional layers are left out when null.
struct Routes {
  std::string MetricsPath;
  web::Handler Healthz;
  web::Handler Metrics;  // may wait on Dovecot: runs off the I/O threads
  web::Handler MetricsRefused;  // answers for Metrics when no thread came free; may be null
  web::Handler LandingPage;
  web::Handler Favicon;
  std::shared_ptr<webconfig::Source> WebConfig;            // headers and basic auth, every path
  web::Decorator RateLimit;                                // the metrics path only
  std::shared_ptr<server::HandlerMetrics> HandlerMetrics;  // counts of the metrics handler
};

// Registers routes on router, each inside its decorators; set-up only. Fails on a
// pattern the router refuses: "cannot serve \"/healthz\": ..." for a metrics path
// that is taken or empty.
utils::Status Compose(web::Router& router, Routes routes);

// Compose's refusal of a metrics path that is taken by the health check or empty,
// found before anything is built so that set-up stops before it prints anything
// about serving.
utils::Status CheckMetricsPath(const std::string& metrics_path);

// A handler that runs h's ServeHTTP; h is shared by every request and must be
// thread-safe.
template <class H>
web::Handler HandlerOf(std::shared_ptr<const H> h) {
  return [h = std::move(h)](web::ResponseWriter& w, const web::Request& r) { h->ServeHTTP(w, r); };
}

}  // namespace mailgauge::server
