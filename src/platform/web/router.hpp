#pragma once
// Request router with exact and subtree patterns, path cleaning and the usual
// 301/400/404 replies: a longer pattern wins, a subtree pattern ends in "/", an
// unclean path is redirected to its clean form.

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

// A check in front of every request, the router's own replies included (for
// example authentication). Implementations are thread-safe.
class Gate {
 public:
  virtual ~Gate() = default;
  // kBlocking when passing r may take long (a password check); cheap itself.
  virtual Dispatch DispatchFor(const Request& r) const = 0;
  // Lets r through (true), or answers it itself (false). May set headers either way.
  virtual bool Pass(ResponseWriter& w, const Request& r) const = 0;
};

// Built during set-up, then read-only: Handle and SetGate are not thread-safe,
// everything else is.
class Router {
 public:
  // Puts gate in front of every request; none by default.
  void SetGate(std::shared_ptr<const Gate> gate) { gate_ = std::move(gate); }

  // Registers h for pattern: "/x" matches that path only, "/x/" its whole subtree, and
  // "host/x" only requests for that host. Refuses an empty pattern, a missing handler
  // and a pattern registered before.
  utils::Status Handle(std::string pattern, Handler h, Dispatch d = Dispatch::kInline);

  // Runs the gate; then answers "*" with 400, unclean paths with 301, no match with
  // 404; otherwise runs the matched handler on the calling thread.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

  // How ServeHTTP would run r: kBlocking when the gate says so, else the matched
  // handler's Dispatch, kInline for the router's own replies.
  Dispatch DispatchFor(const Request& r) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
    Dispatch dispatch;
  };
  struct Route {
    enum Kind { kBadRequest, kRedirect, kHandler, kNotFound } kind;
    std::string location;
    const Entry* entry = nullptr;
  };

  Route resolve(const Request& r) const;
  const Entry* match(std::string_view path) const;
  const Entry* lookup(std::string_view host, std::string_view path) const;
  bool shouldRedirectToSlash(std::string_view host, std::string_view path) const;

  std::map<std::string, Entry, std::less<>> exact_;  // node addresses stay put
  std::vector<const Entry*> subtrees_;               // patterns ending in "/", longest first
  bool hosts_ = false;                               // some pattern names a host
  std::shared_ptr<const Gate> gate_;
};

// A redirect reply: Location, and for GET a short HTML note (HEAD gets its headers only).
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);

}  // namespace mailgauge::web
