/*
 * Translates a web request into the scrape request that promhttp answers from the registry,
 * lending it the handler's slots and helpers as plain pointers.
 */
#include "internal/server/metrics_handler.hpp"

#include <string>

#include "platform/promhttp/handler.hpp"

namespace mailgauge::server {

void MetricsHandler::ServeHTTP(web::ResponseWriter& w, const web::Request& r) const {
  const std::string accept(r.Header.Get("Accept"));
  const std::string accept_encoding = r.Header.Joined("Accept-Encoding");
  const std::string scrape_timeout(r.Header.Get("X-Prometheus-Scrape-Timeout-Seconds"));
  std::optional<std::chrono::steady_clock::time_point> received;
  // A time still at the clock's epoch counts as unset and leaves received empty, rather than
  // passing on a false arrival time.
  if (r.Received.time_since_epoch().count() != 0) received = r.Received;
  promhttp::ServeMetrics(*registry_, promhttp::ScrapeRequest{accept, accept_encoding, scrape_timeout, received}, w,
                         slots_.get(), helpers_.get());
}

void MetricsHandler::Refuse(web::ResponseWriter& w, const web::Request&) const { promhttp::ServeNoThread(w); }

}  // namespace mailgauge::server
