#pragma once
// The HTTP/1.x server: listens on one address, hands every request to a Router and
// stops gracefully. Asio and Beast stay inside server.cpp.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/web/router.hpp"
#include "platform/web/server_timeouts.hpp"
#include "pkg/utils/duration.hpp"
#include "pkg/utils/error.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace mailgauge::web {

// Bounds of the threads that run kBlocking routes: at most threads run at once; a
// request beyond that waits for one, at most queue of them and each for at most
// wait, and is answered 503 when either runs out.
struct BlockingLimits {
  size_t Threads = 64;
  size_t Queue = 256;
  utils::Duration Wait = std::chrono::seconds(5);
};

// TLS on every connection of a server.
struct TlsSettings {
  // The OpenSSL server context for a new connection, asked once per connection (so a
  // renewed certificate is used from the next one on); null refuses the connection.
  std::function<std::shared_ptr<ssl_ctx_st>()> Context;
  // One line per connection that failed its handshake or spoke plain HTTP.
  std::function<void(const std::string& line)> Log;
};

// Serves on two I/O threads; kBlocking routes each run on a thread of their own
// (a pool that grows on demand, within BlockingLimits) and stream their replies
// from it; one whose client has gone by the time it would start is not run. No shared thread
// ever waits on a client: a client that does not read holds only its own
// connection (and its handler's thread) until the write deadline. The router must
// not change once ListenAndServe runs. ListenAndServe and Shutdown may
// be called from different threads; neither from inside a handler.
class HttpServer {
 public:
  // address is "host:port" as written: "[::1]:9107" for IPv6, ":9107" for every address.
  HttpServer(std::string address, std::shared_ptr<const Router> router, ServerTimeouts timeouts = {},
             BlockingLimits blocking = {});
  // Closes what is still open and joins every thread, handlers still running after a
  // timed-out Shutdown included: their writes fail on the closed connections, and
  // their waits on peers must end by their own deadlines (or a stop of the owner's).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves TLS on every connection; set-up only, before ListenAndServe. The handshake
  // is bounded by the read-header deadline.
  void UseTls(TlsSettings tls);

  // Blocks until Shutdown begins (error with code kServerClosed, "http: Server closed")
  // or listening fails ("listen tcp 0.0.0.0:9107: bind: address already in use").
  utils::Status ListenAndServe();

  // Stops accepting, closes idle connections and waits for requests in flight. Returns
  // an error with code kDeadlineExceeded when some are still running after timeout.
  utils::Status Shutdown(utils::Duration timeout);

  // Blocks until the server listens and returns the bound port (useful with port 0);
  // returns 0 when listening failed or the server was shut down first.
  uint16_t WaitForPort();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mailgauge::web
