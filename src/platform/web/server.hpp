#pragma once
// The HTTP/1.x server: listens on one address, hands every request to a Router and
// stops gracefully. Asio and Beast stay inside server.cpp.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/web/router.hpp"
#include "pkg/utils/duration.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::web {

// Serves on two I/O threads plus a small worker pool for kBlocking routes. The
// router must not change once ListenAndServe runs. ListenAndServe and Shutdown may
// be called from different threads; neither from inside a handler.
class HttpServer {
 public:
  // address is "host:port" as written: "[::1]:9107" for IPv6, ":9107" for every address.
  HttpServer(std::string address, std::shared_ptr<const Router> router);
  // Closes what is still open; handlers still running after a timed-out Shutdown are
  // not waited for (they keep the router alive until they return).
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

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
