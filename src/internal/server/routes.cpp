#include "internal/server/routes.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

#include "internal/server/favicon.hpp"
#include "internal/server/healthz.hpp"
#include "internal/server/landpage.hpp"
#include "internal/server/metrics_handler.hpp"
#include "internal/server/ratelimit_middleware.hpp"
#include "internal/server/webconfig_decorators.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::server {
namespace {

// h inside decorators, the first outermost; a null decorator is left out.
web::Handler decorate(web::Handler h, std::initializer_list<web::Decorator> decorators) {
  for (auto d = std::rbegin(decorators); d != std::rend(decorators); ++d) {
    if (*d) h = (*d)(std::move(h));
  }
  return h;
}

utils::Error refused(const std::string& pattern, const utils::Error& e) {
  return utils::Error(fmt::format("cannot serve {}: {}", utils::Quote(pattern), e));
}

}  // namespace

utils::Status CheckMetricsPath(const std::string& metrics_path) {
  web::Router scratch;
  const web::Handler none = [](web::ResponseWriter&, const web::Request&) {};
  for (const std::string& pattern : {std::string(kHealthzPath), metrics_path}) {
    if (auto st = scratch.Handle(pattern, none); !st) return refused(pattern, st.error());
  }
  return utils::Ok();
}

utils::Status Compose(web::Router& router, Routes routes) {
  // Every handler is a web::Handler and everything in front of one a web::Decorator;
  // both lists below run outermost first.
  //
  // promhttp_metric_handler_requests_total counts the answers of the metrics handler
  // alone, as promhttp's instrumentation does when wrapped around a handler: a 401
  // from basic auth and a 429 from the rate limit are answered before the count and
  // are not counted, so the counts show how scrapes fared, not how clients knocked.
  // Every 503 for want of room is counted, whichever bound gave it.
  if (routes.WebConfig) {
    // Headers first, so the 401 carries them too; the hint keeps bcrypt off the I/O
    // threads. No password check in time is answered as no thread in time: by the
    // route's refusal, so the metrics path counts it with its other 503s.
    const web::Handler busy = [&router](web::ResponseWriter& w, const web::Request& r) {
      router.ServeRefused(w, r);
    };
    router.Wrap(
        [source = routes.WebConfig, busy](web::Handler next) {
          return decorate(std::move(next), {ConfiguredHeaders(source), BasicAuth(source, busy)});
        },
        PasswordCheckDispatch(routes.WebConfig));
  }
  const web::Decorator counted = routes.HandlerMetrics ? Instrument(routes.HandlerMetrics) : nullptr;
  web::Handler metrics = decorate(std::move(routes.Metrics), {routes.RateLimit, counted});
  // A scrape refused for want of a thread is counted where the handler's own
  // refusals are, so every 503 of the metrics path shows in one counter.
  web::Handler metrics_refused =
      routes.MetricsRefused ? decorate(std::move(routes.MetricsRefused), {counted}) : web::Handler();

  struct Route {
    const std::string& Pattern;
    web::Handler& Handler;
    web::Dispatch Dispatch;
    web::Handler* Refused;
  };
  const std::string healthz(kHealthzPath), root = "/", favicon = "/favicon.ico";
  const Route table[] = {
      {healthz, routes.Healthz, web::Dispatch::kInline, nullptr},
      {routes.MetricsPath, metrics, web::Dispatch::kBlocking, &metrics_refused},
      {root, routes.LandingPage, web::Dispatch::kInline, nullptr},
      {favicon, routes.Favicon, web::Dispatch::kInline, nullptr},
  };
  for (const auto& route : table) {
    if (auto st = router.Handle(route.Pattern, std::move(route.Handler), route.Dispatch,
                                route.Refused ? std::move(*route.Refused) : web::Handler());
        !st) {
      return refused(route.Pattern, st.error());
    }
  }
  return utils::Ok();
}

utils::Status BuildRoutes(web::Router& router, const Service& service) {
  web::Decorator rate_limit;
  if (service.UseRateLimit) {
    std::shared_ptr<ratelimit::RateLimiter> limiter;
    auto built = ratelimit::NewRateLimiter(service.RateLimitInterval, service.RateLimitSize);
    if (built) {
      limiter = std::move(built).value();
    } else {
      logger::Errorf("ratelimit middleware init error: {}", built.error());
    }
    rate_limit = Ratelimit(std::move(limiter), service.RateLimitInterval, service.RateLimitSize);
  }

  auto page = NewLandingPage(
      "", service.Name,
      {LandingPageLinks{service.MetricsPath, "Metrics"}, LandingPageLinks{std::string(kHealthzPath), "Health Check"}},
      service.Version);
  if (!page) {
    logger::Errorf("Failed to create landing page: {}", page.error());
    return page.error();
  }

  const auto metrics =
      std::make_shared<const MetricsHandler>(service.Registry, service.MaxConcurrentScrapes, service.MaxScrapeMemory);
  return Compose(
      router,
      Routes{
          .MetricsPath = service.MetricsPath,
          .Healthz = [name = service.Name](web::ResponseWriter& w, const web::Request& r) { ServeHealthz(name, w, r); },
          .Metrics = HandlerOf(metrics),
          .MetricsRefused = [metrics](web::ResponseWriter& w, const web::Request& r) { metrics->Refuse(w, r); },
          .LandingPage = HandlerOf(std::make_shared<const LandingPageHandler>(std::move(page).value())),
          .Favicon = HandlerOf(std::make_shared<const Favicon>(NewFavicon())),
          .WebConfig = service.WebConfig,
          .RateLimit = std::move(rate_limit),
          .HandlerMetrics = service.HandlerMetrics,
      });
}

}  // namespace mailgauge::server
