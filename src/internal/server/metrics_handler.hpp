#pragma once
// The metrics endpoint: the exposition of one registry, in the format and
// compression the scraper asks for.

#include <cstdint>
#include <memory>

#include "platform/prom/gather_slots.hpp"
#include "platform/prom/registry.hpp"
#include "platform/web/http.hpp"

namespace mailgauge::server {

// Shares the registry it gathers from; holds nothing per request, so any number
// of threads may serve with it at once.
class MetricsHandler {
 public:
  // max_concurrent above 0 bounds how many requests collect and gather at once.
  explicit MetricsHandler(std::shared_ptr<const prom::Registry> registry, int64_t max_concurrent = 0)
      : registry_(std::move(registry)),
        slots_(max_concurrent > 0 ? std::make_unique<prom::GatherSlots>(static_cast<size_t>(max_concurrent))
                                  : nullptr) {}

  // A full gather on every request: 200 in the format and compression negotiated
  // from Accept and Accept-Encoding, or 500 with the gather's errors; 503 when the
  // bound on concurrent gathers left no room in time. A client that goes away cuts
  // the reply short; nothing is logged.
  void ServeHTTP(web::ResponseWriter& w, const web::Request& r) const;

 private:
  std::shared_ptr<const prom::Registry> registry_;
  const std::unique_ptr<prom::GatherSlots> slots_;  // null: no bound
};

}  // namespace mailgauge::server
