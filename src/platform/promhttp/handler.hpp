#pragma once
// The metrics endpoint's exposition handler with default options.

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/prom/encode_helpers.hpp"
#include "platform/prom/registry.hpp"
#include "platform/promhttp/gather_slots.hpp"
#include "platform/web/http.hpp"

namespace mailgauge::promhttp {

// What the handler needs of the request.
struct ScrapeRequest {
  std::string_view Accept;          // Accept header, empty when absent
  std::string_view AcceptEncoding;  // Accept-Encoding header, empty when absent
  std::string_view ScrapeTimeout;   // X-Prometheus-Scrape-Timeout-Seconds, empty when absent
  // When the request came in; waits and the scrape deadline count from it. Now when absent.
  std::optional<std::chrono::steady_clock::time_point> Received;
};

// When collectors must be done for a scraper that gives up after the seconds of
// its X-Prometheus-Scrape-Timeout-Seconds header: that long after now, less a
// margin for encoding and sending the reply (a tenth of it, at most 0.5 s). None
// when the header is absent or not a positive number of seconds.
std::optional<std::chrono::steady_clock::time_point> ScrapeDeadline(std::string_view header,
                                                                    std::chrono::steady_clock::time_point now);

// Gathers from registry and answers: 500 with the error text when gathering
// failed, otherwise 200 in the negotiated format and compression, streamed. With
// slots, the scrape holds a place of them (see GatherSlots); one that gets no
// gathering place within 5 s of its arrival, or no room in memory within 30 s
// (either less when its scraper's timeout comes sooner), is answered 503.
// A large reply is encoded with the help of helpers (threads of its own when null).
// A write that fails means the client is gone: the handler stops writing.
void ServeMetrics(const prom::Registry& registry, const ScrapeRequest& request, web::ResponseWriter& writer,
                  GatherSlots* slots = nullptr, prom::EncodeHelpers* helpers = nullptr);

// The answer of a scrape the server had no thread for in time: 503 in the form of
// ServeMetrics' own refusals.
void ServeNoThread(web::ResponseWriter& writer);

}  // namespace mailgauge::promhttp
