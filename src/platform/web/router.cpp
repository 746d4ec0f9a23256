#include "platform/web/router.hpp"

#include <algorithm>

#include "platform/web/url.hpp"

namespace mailgauge::web {

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Location must be ASCII; a raw query may still carry other bytes.
std::string hexEscapeNonAscii(std::string_view s) {
  return detail::PercentEscape(
      s, [](unsigned char c) { return c < 0x80; }, true);
}

std::string_view redirectText(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    default:
      return "Redirect";
  }
}

std::string withQuery(std::string_view path, std::string_view rawQuery) {
  std::string url = detail::EscapePath(path);
  if (!rawQuery.empty()) {
    url += '?';
    url += rawQuery;
  }
  return url;
}

}  // namespace

utils::Status Router::Handle(std::string pattern, Handler h, Dispatch d) {
  if (pattern.empty()) return utils::Error("http: invalid pattern");
  if (!h) return utils::Error("http: nil handler");
  if (exact_.contains(pattern)) return utils::Error("http: multiple registrations for " + pattern);
  if (pattern.front() != '/') hosts_ = true;
  auto [it, _] = exact_.emplace(pattern, Entry{pattern, std::move(h), d});
  if (pattern.back() == '/') {
    const Entry* e = &it->second;
    // Insert after every longer or equal pattern, so the first prefix hit is the longest.
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](const Entry* o) { return o->pattern.size() < e->pattern.size(); });
    subtrees_.insert(pos, e);
  }
  return utils::Ok();
}

const Router::Entry* Router::match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const Entry* e : subtrees_) {
    if (path.starts_with(e->pattern)) return e;
  }
  return nullptr;
}

const Router::Entry* Router::lookup(std::string_view host, std::string_view path) const {
  const Entry* e = nullptr;
  if (hosts_) e = match(std::string(host) + std::string(path));
  if (!e) e = match(path);
  return e;
}

bool Router::shouldRedirectToSlash(std::string_view host, std::string_view path) const {
  const std::string hostPath = std::string(host) + std::string(path);
  if (exact_.contains(path) || exact_.contains(hostPath)) return false;
  if (path.empty()) return false;
  if (exact_.contains(std::string(path) + "/") || exact_.contains(hostPath + "/")) return path.back() != '/';
  return false;
}

Router::Route Router::resolve(const Request& r) const {
  if (r.target == "*") return {Route::kBadRequest, {}, nullptr};
  if (r.method == "CONNECT") {
    // Proxy requests keep their path as sent; only the subtree redirect applies.
    if (shouldRedirectToSlash(r.host, r.path)) {
      return {Route::kRedirect, withQuery(r.path + "/", r.rawQuery), nullptr};
    }
    const Entry* e = lookup(r.host, r.path);
    return e ? Route{Route::kHandler, {}, e} : Route{Route::kNotFound, {}, nullptr};
  }
  const std::string host = detail::StripHostPort(r.host);
  const std::string path = detail::CleanPath(r.path);
  if (shouldRedirectToSlash(host, path)) return {Route::kRedirect, withQuery(path + "/", r.rawQuery), nullptr};
  if (path != r.path) return {Route::kRedirect, withQuery(path, r.rawQuery), nullptr};
  const Entry* e = lookup(host, path);
  return e ? Route{Route::kHandler, {}, e} : Route{Route::kNotFound, {}, nullptr};
}

void Router::Wrap(const Decorator& front, DispatchHint hint) {
  front_ = front([this](ResponseWriter& w, const Request& r) { serveRoute(w, r); });
  hint_ = std::move(hint);
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) const {
  if (front_) {
    front_(w, r);
  } else {
    serveRoute(w, r);
  }
}

void Router::serveRoute(ResponseWriter& w, const Request& r) const {
  Route route = resolve(r);
  switch (route.kind) {
    case Route::kBadRequest:
      if (r.versionMajor > 1 || (r.versionMajor == 1 && r.versionMinor >= 1)) w.Header().Set("Connection", "close");
      w.WriteHeader(400);
      return;
    case Route::kRedirect:
      Redirect(w, r, route.location, 301);
      return;
    case Route::kHandler:
      route.entry->handler(w, r);
      return;
    case Route::kNotFound:
      NotFound(w, r);
      return;
  }
}

Dispatch Router::DispatchFor(const Request& r) const {
  if (hint_ && hint_(r) == Dispatch::kBlocking) return Dispatch::kBlocking;
  Route route = resolve(r);
  return route.kind == Route::kHandler ? route.entry->dispatch : Dispatch::kInline;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  const std::string location = hexEscapeNonAscii(url);
  // A handler that chose its own Content-Type also chose its own body.
  const bool hadType = w.Header().Has("Content-Type");
  w.Header().Set("Location", location);
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(status);
  if (!hadType && r.method == "GET") {
    (void)w.Write("<a href=\"" + htmlEscape(url) + "\">" + std::string(redirectText(status)) + "</a>.\n\n");
  }
}

}  // namespace mailgauge::web
