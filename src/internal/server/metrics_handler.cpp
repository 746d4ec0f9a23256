#include "internal/server/metrics_handler.hpp"

#include <string>

#include "platform/prom/handler.hpp"

namespace mailgauge::server {
namespace {

// Bridges the exposition handler to the HTTP reply.
class ReplyAdapter : public prom::ReplyWriter {
 public:
  explicit ReplyAdapter(web::ResponseWriter& w) : w_(w) {}
  void SetHeader(std::string_view name, std::string_view value) override { w_.Header().Set(name, value); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  bool Write(std::string_view data) override { return w_.Write(data).ok(); }

 private:
  web::ResponseWriter& w_;
};

}  // namespace

void MetricsHandler::ServeHTTP(web::ResponseWriter& w, const web::Request& r) const {
  const std::string accept(r.Header.Get("Accept"));
  const std::string accept_encoding = r.Header.Joined("Accept-Encoding");
  const std::string scrape_timeout(r.Header.Get("X-Prometheus-Scrape-Timeout-Seconds"));
  ReplyAdapter reply(w);
  std::optional<std::chrono::steady_clock::time_point> received;
  if (r.Received.time_since_epoch().count() != 0) received = r.Received;
  prom::ServeMetrics(*registry_, prom::ScrapeRequest{accept, accept_encoding, scrape_timeout, received}, reply,
                     slots_.get(), helpers_.get());
}

void MetricsHandler::Refuse(web::ResponseWriter& w, const web::Request&) const {
  ReplyAdapter reply(w);
  prom::ServeNoThread(reply);
}

}  // namespace mailgauge::server
