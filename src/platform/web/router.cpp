/*
 * Maps requests to registered handlers and writes the router's own replies. Handle stores each
 * pattern in exact_, and those that end in a slash also in subtrees_, longest first. resolve turns
 * a request into a route without writing anything; serveRoute, ServeRefused and DispatchFor call
 * it and act on the result. ServeHTTP goes through front_ when Wrap has set one. Nothing here
 * takes a lock, so finish Handle and Wrap before requests are served from several threads.
 */
#include "platform/web/router.hpp"

#include <algorithm>

#include "platform/web/url.hpp"

namespace mailgauge::web {

namespace {

// Makes text fit for the double-quoted href in Redirect, where a raw quote would end the
// attribute.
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

// path is decoded and must be escaped again; raw_query is still as received, and escaping it would
// encode its percent signs twice.
std::string withQuery(std::string_view path, std::string_view raw_query) {
  std::string url = detail::EscapePath(path);
  if (!raw_query.empty()) {
    url += '?';
    url += raw_query;
  }
  return url;
}

}  // namespace

utils::Status Router::Handle(std::string pattern, Handler h, Dispatch d, Handler refused) {
  if (pattern.empty()) return utils::Error("http: invalid pattern");
  if (!h) return utils::Error("http: nil handler");
  if (exact_.contains(pattern)) return utils::Error("http: multiple registrations for " + pattern);
  // A pattern without a leading slash starts with a host, as in example.org/metrics; until one
  // exists, lookup skips building the joined string.
  if (pattern.front() != '/') hosts_ = true;
  auto [it, _] = exact_.emplace(pattern, Entry{pattern, std::move(h), d, std::move(refused)});
  if (pattern.back() == '/') {
    // subtrees_ points into exact_, so entries must stay in place once registered.
    const Entry* e = &it->second;
    // Insert after every longer or equal pattern, so the first prefix hit is the longest.
    auto pos = std::find_if(subtrees_.begin(), subtrees_.end(),
                            [&](const Entry* o) { return o->Pattern.size() < e->Pattern.size(); });
    subtrees_.insert(pos, e);
  }
  return utils::Ok();
}

// An exact pattern wins, otherwise the longest subtree: with /a/ and /a/b/ registered, /a/b/c goes
// to /a/b/.
const Router::Entry* Router::match(std::string_view path) const {
  if (auto it = exact_.find(path); it != exact_.end()) return &it->second;
  for (const Entry* e : subtrees_) {
    if (path.starts_with(e->Pattern)) return e;
  }
  return nullptr;
}

const Router::Entry* Router::lookup(std::string_view host, std::string_view path) const {
  const Entry* e = nullptr;
  // A pattern with the host wins over one with the path alone.
  if (hosts_) e = match(std::string(host) + std::string(path));
  if (!e) e = match(path);
  return e;
}

bool Router::shouldRedirectToSlash(std::string_view host, std::string_view path) const {
  const std::string host_path = std::string(host) + std::string(path);
  if (exact_.contains(path) || exact_.contains(host_path)) return false;
  if (path.empty()) return false;
  // With only /docs/ registered, /docs gives true; a path that already ends in a slash gives
  // false.
  if (exact_.contains(std::string(path) + "/") || exact_.contains(host_path + "/")) return path.back() != '/';
  return false;
}

Router::Route Router::resolve(const Request& r) const {
  if (r.Target == "*") return {Route::kBadRequest, {}, nullptr};
  if (r.Method == "CONNECT") {
    // Proxy requests keep their path as sent; only the subtree redirect applies.
    if (shouldRedirectToSlash(r.Host, r.Path)) {
      return {Route::kRedirect, withQuery(r.Path + "/", r.RawQuery), nullptr};
    }
    const Entry* e = lookup(r.Host, r.Path);
    return e ? Route{Route::kHandler, {}, e} : Route{Route::kNotFound, {}, nullptr};
  }
  const std::string host = detail::StripHostPort(r.Host);
  const std::string path = detail::CleanPath(r.Path);
  // The slash test uses the cleaned path and comes first, so a path that needs both changes gets
  // one redirect.
  if (shouldRedirectToSlash(host, path)) return {Route::kRedirect, withQuery(path + "/", r.RawQuery), nullptr};
  if (path != r.Path) return {Route::kRedirect, withQuery(path, r.RawQuery), nullptr};
  const Entry* e = lookup(host, path);
  return e ? Route{Route::kHandler, {}, e} : Route{Route::kNotFound, {}, nullptr};
}

// The handler given to front captures this, so the router must stay at its address afterwards. A
// second call replaces the first decorator, as it wraps serveRoute again.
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
  switch (route.Kind) {
    case Route::kBadRequest:
      if (r.VersionMajor > 1 || (r.VersionMajor == 1 && r.VersionMinor >= 1)) w.Header().Set("Connection", "close");
      w.WriteHeader(400);
      return;
    case Route::kRedirect:
      Redirect(w, r, route.Location, 301);
      return;
    case Route::kHandler:
      route.Entry->Handler(w, r);
      return;
    case Route::kNotFound:
      NotFound(w, r);
      return;
  }
}

// Redirects, unknown paths and handlers without a Refused get the plain 503; front_ is not run.
void Router::ServeRefused(ResponseWriter& w, const Request& r) const {
  const Route route = resolve(r);
  if (route.Kind == Route::kHandler && route.Entry->Refused) {
    route.Entry->Refused(w, r);
    return;
  }
  Error(w, "Service Unavailable", 503);
}

Dispatch Router::DispatchFor(const Request& r) const {
  // The hint can only raise the answer to kBlocking; any other value leaves it to the route.
  if (hint_ && hint_(r) == Dispatch::kBlocking) return Dispatch::kBlocking;
  Route route = resolve(r);
  return route.Kind == Route::kHandler ? route.Entry->Dispatch : Dispatch::kInline;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  const std::string location = hexEscapeNonAscii(url);
  // A handler that chose its own Content-Type also chose its own body.
  const bool had_type = w.Header().Has("Content-Type");
  w.Header().Set("Location", location);
  if (!had_type && (r.Method == "GET" || r.Method == "HEAD")) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  // Headers are fixed from here on. HEAD gets the type but no body; methods other than GET and
  // HEAD get neither.
  w.WriteHeader(status);
  if (!had_type && r.Method == "GET") {
    (void)w.Write("<a href=\"" + htmlEscape(url) + "\">" + std::string(redirectText(status)) + "</a>.\n\n");
  }
}

}  // namespace mailgauge::web
