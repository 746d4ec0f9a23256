#pragma once
// The metrics endpoint: the exposition of one registry, in the format and
// compression the scraper asks for.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/prom/encode_helpers.hpp"
#include "platform/prom/registry.hpp"
#include "platform/promhttp/gather_slots.hpp"
#include "platform/web/http.hpp"

namespace mailgauge::server {

// Shares the registry it gathers from; holds nothing per request, so any number
// of threads may serve with it at once.
class MetricsHandler {
 public:
  // max_concurrent above 0 bounds how many requests collect and gather at once,
  // max_bytes above 0 the memory their gathers and replies hold together.
  explicit MetricsHandler(std::shared_ptr<const prom::Registry> registry, int64_t max_concurrent = 0,
                          uint64_t max_bytes = 0)
      : registry_(std::move(registry)),
        slots_(max_concurrent > 0 || max_bytes > 0
                   ? std::make_unique<promhttp::GatherSlots>(static_cast<size_t>(std::max<int64_t>(max_concurrent, 0)),
                                                             max_bytes)
                   : nullptr) {}

  // A full gather on every request: 200 in the format and compression negotiated
  // from Accept and Accept-Encoding, or 500 with the gather's errors; 503 when the
  // bound on concurrent gathers or on their memory left no room in time. A client that goes away cuts
  // the reply short; nothing is logged.
  void ServeHTTP(web::ResponseWriter& w, const web::Request& r) const;
  // The answer when the server had no thread for a request in time: 503, like
  // the handler's own refusals.
  void Refuse(web::ResponseWriter& w, const web::Request& r) const;

 private:
  // Encoder threads shared by every scrape: two, as one large scrape used before.
  static constexpr unsigned kEncodeHelpers = 2;

  std::shared_ptr<const prom::Registry> registry_;
  const std::unique_ptr<promhttp::GatherSlots> slots_;  // null: no bound
  const std::unique_ptr<prom::EncodeHelpers> helpers_ = std::make_unique<prom::EncodeHelpers>(kEncodeHelpers);
};

}  // namespace mailgauge::server
