#include "internal/server/webgate.hpp"

namespace mailgauge::server {

using Verdict = webconfig::Authenticator::Verdict;

web::Dispatch WebConfigGate::DispatchFor(const web::Request& r) const {
  auto snap = source_->Current();
  if (snap->config.users.empty()) return web::Dispatch::kInline;
  // A bcrypt run takes tens of milliseconds or more: never on an I/O thread.
  const auto v = source_->Auth().Lookup(snap->config.users, snap->dummy_hash, r.header.Get("Authorization"));
  return v == Verdict::kNeedsBcrypt ? web::Dispatch::kBlocking : web::Dispatch::kInline;
}

bool WebConfigGate::Pass(web::ResponseWriter& w, const web::Request& r) const {
  auto snap = source_->Current();
  // Set first, so the handler may still replace them.
  for (const auto& [name, value] : snap->config.headers) w.Header().Set(name, value);
  if (snap->config.users.empty()) return true;
  const auto v = source_->Auth().Check(snap->config.users, snap->dummy_hash, r.header.Get("Authorization"),
                                       [&w] { return w.ClientGone(); });
  if (v == Verdict::kGranted) return true;
  if (v == Verdict::kBusy) {
    // Too many password checks at once: one the client may retry.
    web::Error(w, "Service Unavailable", 503);
    return false;
  }
  w.Header().Set("WWW-Authenticate", "Basic");
  web::Error(w, "Unauthorized", 401);
  return false;
}

}  // namespace mailgauge::server
