#pragma once
// The metrics endpoint: the exposition of one registry, in the format and
// compression the scraper asks for.

#include <memory>

#include "platform/prom/registry.hpp"
#include "platform/web/http.hpp"

namespace mailgauge::server {

// Shares the registry it gathers from; holds nothing per request, so any number
// of threads may serve with it at once.
class MetricsHandler {
 public:
  explicit MetricsHandler(std::shared_ptr<const prom::Registry> registry) : registry_(std::move(registry)) {}

  // A full gather on every request: 200 in the format and compression negotiated
  // from Accept and Accept-Encoding, or 500 with the gather's errors. A client that
  // goes away cuts the reply short; nothing is logged.
  void ServeHTTP(web::ResponseWriter& w, const web::Request& r) const;

 private:
  std::shared_ptr<const prom::Registry> registry_;
};

}  // namespace mailgauge::server
