#pragma once
// Request router with exact and subtree patterns, path cleaning and the usual
// 301/400/404 replies: a longer pattern wins, a subtree pattern ends in "/", an
// unclean path is redirected to its clean form.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/web/http.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::web {

// Where the server runs a handler.
enum class Dispatch {
  kInline,    // cheap and never blocks: runs on an I/O thread, its reply is buffered whole
  kBlocking,  // may wait for seconds (e.g. on Dovecot): runs on the worker pool
};

// Wraps a handler: the result checks, adds to or measures a request around a call
// of next, or answers in its place. Every layer in front of a handler has this shape.
using Decorator = std::function<Handler(Handler next)>;

// How a layer in front of the whole router must run r: kBlocking when passing it may
// take long (a password check). Cheap itself; thread-safe.
using DispatchHint = std::function<Dispatch(const Request& r)>;

// Built during set-up, then read-only: Handle and Wrap are not thread-safe,
// everything else is. Stays where it was built: the wrapped layer refers to it.
class Router {
 public:
  Router() = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Puts front around every request, the router's own replies included (for example
  // authentication); hint, when given, says which requests front may hold up. None
  // by default; a later call replaces the layer.
  void Wrap(const Decorator& front, DispatchHint hint = nullptr);

  // Registers h for pattern: "/x" matches that path only, "/x/" its whole subtree, and
  // "host/x" only requests for that host. Refuses an empty pattern, a missing handler
  // and a pattern registered before. refused, when given, answers for h when the
  // server could not run it (see ServeRefused).
  utils::Status Handle(std::string pattern, Handler h, Dispatch d = Dispatch::kInline, Handler refused = nullptr);

  // Runs the front layer around the routing: "*" gets 400, unclean paths 301, no
  // match 404; otherwise the matched handler runs on the calling thread.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

  // The answer to r when the server had no thread for it in time: the matched
  // route's refused handler, else 503 "Service Unavailable". Cheap, never blocks,
  // and runs without the front layer: a refusal tells a client nothing.
  void ServeRefused(ResponseWriter& w, const Request& r) const;

  // How ServeHTTP would run r: kBlocking when the front layer's hint says so, else the matched
  // handler's Dispatch, kInline for the router's own replies.
  Dispatch DispatchFor(const Request& r) const;

 private:
  struct Entry {
    std::string Pattern;
    web::Handler Handler;
    web::Dispatch Dispatch;
    web::Handler Refused;  // may be empty
  };
  struct Route {
    enum Kind { kBadRequest, kRedirect, kHandler, kNotFound } Kind;
    std::string Location;
    const Router::Entry* Entry = nullptr;
  };

  Route resolve(const Request& r) const;
  const Entry* match(std::string_view path) const;
  const Entry* lookup(std::string_view host, std::string_view path) const;
  bool shouldRedirectToSlash(std::string_view host, std::string_view path) const;
  void serveRoute(ResponseWriter& w, const Request& r) const;

  std::map<std::string, Entry, std::less<>> exact_;  // node addresses stay put
  std::vector<const Entry*> subtrees_;               // patterns ending in "/", longest first
  bool hosts_ = false;                               // some pattern names a host
  Handler front_;                                    // the routing wrapped by the front layer; empty without one
  DispatchHint hint_;
};

// A redirect reply: Location, and for GET a short HTML note (HEAD gets its headers only).
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

}  // namespace mailgauge::web
