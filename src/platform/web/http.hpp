#pragma once
// Plain HTTP request and reply types that handlers see. No Asio or Beast here, so
// handlers compile fast and can be tested without a socket.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/utils/error.hpp"

namespace mailgauge::web {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  // The first value of name, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of name in arrival order, joined with ", " (one list, as HTTP allows).
  std::string Joined(std::string_view name) const;
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// One request as received. Owned by the connection; valid while the handler runs.
struct Request {
  std::string Method;    // "GET", "HEAD", ...
  std::string Target;    // the request target as received
  std::string Path;      // the URL path, percent-decoded
  std::string RawPath;   // the URL path as received (escaped form)
  std::string RawQuery;  // after "?", without it
  std::string Host;      // the Host header (or the authority of an absolute target)
  int VersionMajor = 1;
  int VersionMinor = 1;
  Headers Header;
  std::string RemoteAddr;  // "ip:port"
  // When its head was read: waits before the handler (a free thread, a password
  // check) count against the handler's own deadlines. Epoch when unknown.
  std::chrono::steady_clock::time_point Received{};
};

// Writes one reply. Not thread-safe: used by the one thread that runs the handler.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after WriteHeader have no effect.
  virtual Headers& Header() = 0;
  // Sends the status line and headers; only the first call counts. Write calls it
  // with 200 when the handler has not.
  virtual void WriteHeader(int status) = 0;
  // Sends body bytes (none for HEAD, but the count is still returned). An error
  // means the client is gone.
  virtual utils::Result<size_t> Write(std::string_view data) = 0;
  // True once the client is known to have closed or reset its connection: work for
  // its reply may be skipped. Cheap (no wait); false when it cannot tell.
  virtual bool ClientGone() const { return false; }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The standard error reply: status, Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", and message followed by a line feed.
void Error(ResponseWriter& w, std::string_view message, int status);
// Error(w, "404 page not found", 404).
void NotFound(ResponseWriter& w, const Request& r);

}  // namespace mailgauge::web
