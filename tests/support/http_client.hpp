#pragma once
// A small blocking HTTP/1.x client over TCP for tests: one-shot GETs, keep-alive
// connections and raw bytes for protocol edge cases.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/utils/error.hpp"

namespace mailgauge::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // chunked bodies already joined; compressed bodies as sent
  // The first value of the header, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// One connection. Reads give up after 30 s so a broken server fails a test instead of
// hanging it. Move-only; closes on destruction.
class HttpConnection {
 public:
  static utils::Result<HttpConnection> Dial(const std::string& host, uint16_t port);
  HttpConnection(HttpConnection&& o) noexcept;
  HttpConnection& operator=(HttpConnection&& o) noexcept;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  // Sends one request (Host added when missing) and reads its reply.
  utils::Result<HttpResponse> Do(const std::string& method, const std::string& target, const HeaderList& headers = {},
                                 const std::string& version = "HTTP/1.1");
  utils::Status SendRaw(std::string_view bytes);
  // Reads one reply; head says it answers a HEAD request (no body follows). A body
  // with neither a length nor chunks ends where the server closes the connection:
  // 5 s without a byte or the end of the stream is an error saying it stayed open.
  utils::Result<HttpResponse> ReadResponse(bool head = false);
  // True when the server has closed its side (reads end of stream), waiting at most 5 s.
  bool PeerClosed();

 private:
  explicit HttpConnection(int fd) : fd_(fd) {}
  // Reads more bytes into buf_; Eof() at end of stream. With timeout_ms, an error
  // when nothing arrives within it.
  utils::Status fill(int timeout_ms = -1);
  utils::Result<std::string> readLine();
  utils::Result<std::string> readExactly(size_t n);

  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection that closes afterwards.
utils::Result<HttpResponse> HttpGet(const std::string& host, uint16_t port, const std::string& target,
                                    const HeaderList& headers = {}, const std::string& method = "GET");

}  // namespace mailgauge::testing
