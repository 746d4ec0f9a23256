/*
 * Builds the decorators and the dispatch hint that apply the web configuration to requests. Each
 * asks the source for its current snapshot per request, so a newer snapshot takes effect without
 * rebuilding the routes. The hint and BasicAuth use the same authenticator: the hint looks the
 * credentials up to choose a thread, then BasicAuth does the check.
 */
#include "internal/server/webconfig_decorators.hpp"

#include <utility>

namespace mailgauge::server {

using Verdict = webconfig::Authenticator::Verdict;

web::Decorator ConfiguredHeaders(std::shared_ptr<webconfig::Source> source) {
  return [source = std::move(source)](web::Handler next) -> web::Handler {
    return [source, next = std::move(next)](web::ResponseWriter& w, const web::Request& r) {
      for (const auto& [name, value] : source->Current()->Config.Headers) w.Header().Set(name, value);
      next(w, r);
    };
  };
}

web::Decorator BasicAuth(std::shared_ptr<webconfig::Source> source, web::Handler busy) {
  return [source = std::move(source), busy = std::move(busy)](web::Handler next) -> web::Handler {
    return [source, busy, next = std::move(next)](web::ResponseWriter& w, const web::Request& r) {
      // One snapshot serves the whole check, so the users and the dummy hash belong together.
      auto snap = source->Current();
      if (snap->Config.Users.empty()) return next(w, r);
      const auto v = source->Auth().Check(snap->Config.Users, snap->DummyHash, r.Header.Get("Authorization"),
                                          [&w] { return w.ClientGone(); }, webconfig::ClientAddress(r.RemoteAddr));
      if (v == Verdict::kGranted) return next(w, r);
      // Too many password checks at once: a refusal the client may retry.
      if (v == Verdict::kBusy) return busy(w, r);
      // Set before web::Error, which sends the header with the status.
      w.Header().Set("WWW-Authenticate", "Basic");
      web::Error(w, "Unauthorized", 401);
    };
  };
}

web::DispatchHint PasswordCheckDispatch(std::shared_ptr<webconfig::Source> source) {
  return [source = std::move(source)](const web::Request& r) {
    auto snap = source->Current();
    // Without users BasicAuth passes the request straight on, so no password work is due.
    if (snap->Config.Users.empty()) return web::Dispatch::kInline;
    const auto v = source->Auth().Lookup(snap->Config.Users, snap->DummyHash, r.Header.Get("Authorization"));
    return v == Verdict::kNeedsBcrypt ? web::Dispatch::kBlocking : web::Dispatch::kInline;
  };
}

}  // namespace mailgauge::server
