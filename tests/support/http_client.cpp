/*
 * Speaks enough HTTP/1 over a plain TCP socket for tests to see what a server really sends. Dial
 * connects, SendRaw writes and ReadResponse parses one reply; Do joins the last two, and HttpGet
 * does it all on a new connection. Reading goes through buf_: fill appends what the socket gives,
 * while readLine and readExactly take from the front, so bytes beyond a reply of known length wait
 * there for the next one.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <strings.h>

namespace mailgauge::testing {

namespace {

// How long a reply whose body ends with the connection may go without a byte or
// the close; the server closes right after writing such a reply.
constexpr int kCloseWaitMs = 5000;

// The sizes are compared first because strncasecmp takes a single length for both sides.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The first match wins. A missing header gives an empty text, just like a header with an empty
// value; HasHeader tells the two apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return true;
  }
  return false;
}

utils::Result<HttpConnection> HttpConnection::Dial(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // getaddrinfo has its own error codes, so the text comes from gai_strerror and not from errno.
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
    return utils::Error("dial " + host + ": " + gai_strerror(rc));
  }
  int err = 0;
  // Tries the addresses in turn until one connects, for example when a name resolves to both IPv6
  // and IPv4 but the server listens on one. If all fail, the last error is the one reported.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      freeaddrinfo(res);
      // Thirty seconds for each blocking send or recv, so a silent server fails the test instead
      // of hanging it. Set after connect, so it does not limit connecting.
      timeval tv{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      return HttpConnection(fd);
    }
    // Saved before close, which may change errno.
    err = errno;
    ::close(fd);
  }
  freeaddrinfo(res);
  return utils::SysError("dial tcp", host + ":" + std::to_string(port), err);
}

// The source gives up its descriptor, or its destructor would close the socket this object now
// uses.
HttpConnection::HttpConnection(HttpConnection&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }

HttpConnection& HttpConnection::operator=(HttpConnection&& o) noexcept {
  // Without this check, moving an object onto itself would close its own socket.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    o.fd_ = -1;
  }
  return *this;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

utils::Status HttpConnection::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the test process. send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::SysError("write", "", errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return utils::Ok();
}

// Adds at least one byte to buf_ or returns an error. A negative timeout skips the poll and leaves
// only the socket's own receive timeout.
utils::Status HttpConnection::fill(int timeout_ms) {
  if (timeout_ms >= 0) {
    pollfd pfd{fd_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&pfd, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (ready == 0) return utils::Error("nothing read within " + std::to_string(timeout_ms) + " ms");
  }
  char tmp[16384];
  for (;;) {
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<size_t>(n));
      return utils::Ok();
    }
    // The end of the stream gets its own error code, because ReadResponse takes it as the normal
    // end of a body without a length.
    if (n == 0) return utils::Eof();
    if (errno == EINTR) continue;
    return utils::SysError("read", "", errno);
  }
}

utils::Result<std::string> HttpConnection::readLine() {
  for (;;) {
    if (auto pos = buf_.find("\r\n"); pos != std::string::npos) {
      std::string line = buf_.substr(0, pos);
      // The two extra bytes are the CRLF, which is dropped from both the line and the buffer.
      buf_.erase(0, pos + 2);
      return line;
    }
    if (auto st = fill(); !st) return st.error();
  }
}

utils::Result<std::string> HttpConnection::readExactly(size_t n) {
  while (buf_.size() < n) {
    if (auto st = fill(); !st) return st.error();
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

// Leaves the stream just after the reply, so the next one on the same connection can be read. The
// caller must say when the request was HEAD, as the reply alone does not show it.
utils::Result<HttpResponse> HttpConnection::ReadResponse(bool head) {
  HttpResponse resp;
  for (;;) {
    auto line = readLine();
    if (!line) return line.error();
    // "HTTP/1.1 200 OK"
    const std::string& l = *line;
    auto sp = l.find(' ');
    if (sp == std::string::npos || !l.starts_with("HTTP/")) return utils::Error("malformed status line " + l);
    resp.version = l.substr(0, sp);
    int status = 0;
    // Parsing stops at the first character that is no digit, so "200 OK" gives 200 and the reason
    // is ignored.
    auto [p, ec] = std::from_chars(l.data() + sp + 1, l.data() + l.size(), status);
    if (ec != std::errc()) return utils::Error("malformed status line " + l);
    (void)p;
    resp.status = status;
    // Drops the headers of an earlier 1xx reply so they do not mix with those of the final one.
    resp.headers.clear();
    for (;;) {
      auto h = readLine();
      if (!h) return h.error();
      if (h->empty()) break;
      auto colon = h->find(':');
      if (colon == std::string::npos) return utils::Error("malformed header " + *h);
      resp.headers.emplace_back(h->substr(0, colon), trim(std::string_view(*h).substr(colon + 1)));
    }
    if (resp.status >= 200) break;  // 1xx replies come before the real one
  }
  // These replies have no body even when they carry a Content-Length; reading one would wait for
  // bytes that never come.
  if (head || resp.status == 204 || resp.status == 304) return resp;
  // Checked before Content-Length, because chunked coding decides the length when both are
  // present.
  if (iequals(resp.Header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto sizeLine = readLine();
      if (!sizeLine) return sizeLine.error();
      size_t size = 0;
      // Chunk sizes are hexadecimal, and parsing stops at an extension: "1a;x=1" gives 26.
      auto [p, ec] = std::from_chars(sizeLine->data(), sizeLine->data() + sizeLine->size(), size, 16);
      (void)p;
      if (ec != std::errc()) return utils::Error("malformed chunk size " + *sizeLine);
      if (size == 0) {
        // Trailers end with an empty line.
        for (;;) {
          auto t = readLine();
          if (!t) return t.error();
          if (t->empty()) break;
        }
        return resp;
      }
      // The two extra bytes are the CRLF that closes the chunk; they are read but not added to the
      // body.
      auto data = readExactly(size + 2);
      if (!data) return data.error();
      resp.body.append(*data, 0, size);
    }
  }
  if (resp.HasHeader("Content-Length")) {
    auto data = readExactly(std::stoull(resp.Header("Content-Length")));
    if (!data) return data.error();
    resp.body = std::move(*data);
    return resp;
  }
  for (;;) {
    auto st = fill(kCloseWaitMs);
    if (!st) {
      if (st.error().Is(utils::ErrorCode::kEof)) break;
      return utils::Error::Wrap("body delimited by the end of the stream, but the server kept the connection open: ",
                                st.error());
    }
  }
  // buf_ may already have held the start of the body, read along with the headers, so the whole
  // buffer is the body.
  resp.body = std::move(buf_);
  buf_.clear();
  return resp;
}

utils::Result<HttpResponse> HttpConnection::Do(const std::string& method, const std::string& target,
                                               const HeaderList& headers, const std::string& version) {
  std::string req = method + " " + target + " " + version + "\r\n";
  bool haveHost = false;
  for (const auto& [k, v] : headers) {
    // A Host given by the caller is kept in whatever letter case, so tests can send their own.
    haveHost = haveHost || iequals(k, "Host");
    req += k + ": " + v + "\r\n";
  }
  if (!haveHost) req += "Host: localhost\r\n";
  req += "\r\n";
  if (auto st = SendRaw(req); !st) return st.error();
  return ReadResponse(method == "HEAD");
}

bool HttpConnection::PeerClosed() {
  pollfd pfd{fd_, POLLIN, 0};
  // A timeout means the connection is still open, so the answer is false after the full wait.
  if (::poll(&pfd, 1, kCloseWaitMs) <= 0) return false;
  char c;
  // Peeking leaves the byte in the socket for a later read. Unread data counts as not closed, even
  // if the close follows right behind it.
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

utils::Result<HttpResponse> HttpGet(const std::string& host, uint16_t port, const std::string& target,
                                    const HeaderList& headers, const std::string& method) {
  auto conn = HttpConnection::Dial(host, port);
  if (!conn) return conn.error();
  HeaderList all = headers;
  bool haveConnection = false;
  for (const auto& [k, v] : headers) haveConnection = haveConnection || iequals(k, "Connection");
  // Asks the server to close after the reply, which also ends a body sent without a length. A
  // Connection header from the caller takes precedence.
  if (!haveConnection) all.emplace_back("Connection", "close");
  return conn->Do(method, target, all);
}

}  // namespace mailgauge::testing
