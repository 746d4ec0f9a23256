// The server's own TLS stream under the clients that stress it: a large reply read
// slowly (the scrape thread hands full-socket remainders to the strand), a key
// update between requests, TLS 1.2, a reader that stops, a handler that fails
// halfway, failed handshakes.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/web/server.hpp"
#include "platform/web/server_fixture.hpp"
#include "support/tls_context.hpp"

namespace mailgauge::web {
namespace {

using namespace std::chrono_literals;

constexpr size_t kPiece = 64 * 1024;
constexpr int kPieces = 96;  // 6 MiB: more than the loopback socket buffers hold

// Piece i of the streamed reply: its own bytes, so a lost, repeated or reordered
// record shows up as a different body.
std::string piece(int i) {
  std::string s(kPiece, '\0');
  for (size_t j = 0; j < s.size(); ++j) s[j] = static_cast<char>('a' + (i * 7 + j / 61) % 26);
  return s;
}

std::string wholeStream() {
  std::string s;
  for (int i = 0; i < kPieces; ++i) s += piece(i);
  return s;
}

// A blocking OpenSSL client on one connection; reads give up after 10 s.
class TlsClient {
 public:
  ~TlsClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects and shakes hands; false with the reason in error().
  bool Connect(uint16_t port, int maxVersion = 0, const char* ciphers = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("connect");
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    if (ciphers != nullptr) SSL_CTX_set_cipher_list(ctx_, ciphers);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return fail("handshake");
    return true;
  }

  int Fd() const { return fd_; }
  SSL* Ssl() const { return ssl_; }
  const std::string& error() const { return error_; }

  bool Send(std::string_view data) { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())) > 0; }

  // Reads one reply and returns its body (a chunked one joined). slow: small reads
  // with pauses, so the server meets a full socket again and again.
  std::optional<std::string> ReadBody(bool slow) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(slow)) return std::nullopt;
    }
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    if (head.find("200 OK") == std::string::npos) return std::nullopt;
    if (head.find("Transfer-Encoding: chunked") == std::string::npos) {
      const size_t at = head.find("Content-Length: ");
      if (at == std::string::npos) return std::nullopt;
      const size_t n = std::stoul(head.substr(at + 16));
      while (buf_.size() < n) {
        if (!fill(slow)) return std::nullopt;
      }
      std::string body = buf_.substr(0, n);
      buf_.erase(0, n);
      return body;
    }
    std::string body;
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!fill(slow)) return std::nullopt;
      }
      const size_t n = std::stoul(buf_.substr(0, eol), nullptr, 16);
      while (buf_.size() < eol + 2 + n + 2) {
        if (!fill(slow)) return std::nullopt;
      }
      body.append(buf_, eol + 2, n);
      buf_.erase(0, eol + 2 + n + 2);
      if (n == 0) return body;
    }
  }

  // Reads until the server ends the connection: what came (buffered bytes first)
  // and whether the end was a close_notify.
  std::pair<std::string, bool> ReadToClose() {
    std::string all = std::move(buf_);
    buf_.clear();
    char chunk[16 * 1024];
    for (;;) {
      const int n = SSL_read(ssl_, chunk, static_cast<int>(sizeof chunk));
      if (n <= 0) {
        const bool notified = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return {all, notified};
      }
      all.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  bool fail(const char* what) {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    error_ = std::string(what) + ": " + text;
    return false;
  }

  bool fill(bool slow) {
    char chunk[16 * 1024];
    const int want = slow ? 1500 : static_cast<int>(sizeof chunk);
    if (slow && ++reads_ % 512 == 1) std::this_thread::sleep_for(100ms);
    const int n = SSL_read(ssl_, chunk, want);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  std::string error_;
  int reads_ = 0;
};

class TlsServerTest : public ServerFixture {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    ASSERT_TRUE(router->Handle("/hello", [](ResponseWriter& w, const Request&) { (void)w.Write("hello"); }));
    ASSERT_TRUE(router->Handle(
        "/stream",
        [this](ResponseWriter& w, const Request&) {
          std::string error;
          for (int i = 0; i < kPieces && error.empty(); ++i) {
            if (auto n = w.Write(piece(i)); !n) error = n.error().Text();
          }
          std::lock_guard lock(mu_);
          stream_errors_.push_back(error);
          cv_.notify_all();
        },
        Dispatch::kBlocking));
    ASSERT_TRUE(router->Handle(
        "/whole", [](ResponseWriter& w, const Request&) { (void)w.Write(wholeStream()); }, Dispatch::kBlocking));
    ASSERT_TRUE(router->Handle(
        "/two",
        [](ResponseWriter& w, const Request&) {
          (void)w.Write(piece(0));
          (void)w.Write(piece(1).substr(0, kPiece / 2));
        },
        Dispatch::kBlocking));
    ASSERT_TRUE(router->Handle(
        "/fails",
        [](ResponseWriter& w, const Request&) {
          for (int i = 0; i < 20; ++i) (void)w.Write(piece(i));
          throw std::runtime_error("handler bug");
        },
        Dispatch::kBlocking));
    auto ctx = testing::FixtureServerContext();
    ASSERT_TRUE(ctx);
    auto server = std::make_unique<HttpServer>("127.0.0.1:0", router, ServerTimeouts{2s, 2s, 1s});
    server->UseTls({[ctx] { return ctx; },
                    [this](const std::string& line) {
                      std::lock_guard lock(mu_);
                      log_.push_back(line);
                      cv_.notify_all();
                    }});
    Serve(std::move(server));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> stream_errors_;  // one per finished /stream handler
  std::vector<std::string> log_;
};

TEST_F(TlsServerTest, LargeRepliesArriveWholeOnKeptAliveConnections) {
  struct Case {
    const char* name;
    int max_version;  // 0: TLS 1.3
    bool slow;
    bool key_update;  // the client renews its keys, and asks the server to, after the first reply
    const char* path = "/stream";
  };
  const Case cases[] = {
      {"fast reader", 0, false, false},
      {"slow reader", 0, true, false},
      {"TLS 1.2, slow reader", TLS1_2_VERSION, true, false},
      {"key update between requests", 0, false, true},
      {"the whole body in one write", 0, false, false, "/whole"},
      {"a reply just over the streaming threshold", 0, false, false, "/two"},
  };
  const std::string whole = wholeStream();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = std::string(c.path) == "/two" ? piece(0) + piece(1).substr(0, kPiece / 2) : whole;
    TlsClient client;
    ASSERT_TRUE(client.Connect(port_, c.max_version)) << client.error();
    ASSERT_TRUE(client.Send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto body = client.ReadBody(c.slow);
    ASSERT_TRUE(body);
    EXPECT_TRUE(*body == want) << "body of " << body->size() << " bytes differs at "
                               << std::distance(
                                      want.begin(),
                                      std::mismatch(want.begin(), want.end(), body->begin(), body->end()).first);
    if (c.key_update) {
      ASSERT_EQ(SSL_key_update(client.Ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
      ASSERT_EQ(SSL_do_handshake(client.Ssl()), 1);  // sends it
    }
    // The connection stays usable: a second streamed reply, then a short one.
    ASSERT_TRUE(client.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\nGET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
    body = client.ReadBody(c.slow);
    ASSERT_TRUE(body);
    EXPECT_TRUE(*body == whole) << "second body of " << body->size() << " bytes differs";
    EXPECT_EQ(client.ReadBody(false).value_or("(none)"), "hello");
  }
  std::lock_guard lock(mu_);
  for (const auto& e : stream_errors_) EXPECT_EQ(e, "");
}

TEST_F(TlsServerTest, ReaderThatStopsIsDroppedByTheWriteDeadline) {
  TlsClient client;
  ASSERT_TRUE(client.Connect(port_)) << client.error();
  ASSERT_TRUE(client.Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Never reads: the handler's write fails once the deadline passes.
  std::unique_lock lock(mu_);
  ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return !stream_errors_.empty(); }));
  EXPECT_TRUE(stream_errors_[0].starts_with("write tcp 127.0.0.1:")) << stream_errors_[0];
  lock.unlock();
  // The server still serves others.
  TlsClient other;
  ASSERT_TRUE(other.Connect(port_)) << other.error();
  ASSERT_TRUE(other.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(other.ReadBody(false).value_or("(none)"), "hello");
}

TEST_F(TlsServerTest, OrderlyClosesSendCloseNotifyAndCutRepliesDoNot) {
  // A body that ends with the connection is complete only if close_notify ends it.
  struct Case {
    const char* name;
    std::string request;
    std::string body_end;
    bool notified;
  };
  const Case cases[] = {
      {"HTTP/1.0 reply ended by the close", "GET /whole HTTP/1.0\r\n\r\n", wholeStream().substr(kPiece), true},
      {"Connection: close", "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "hello", true},
      {"a handler that fails halfway", "GET /fails HTTP/1.0\r\n\r\n", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client;
    ASSERT_TRUE(client.Connect(port_)) << client.error();
    ASSERT_TRUE(client.Send(c.request));
    const auto [got, notified] = client.ReadToClose();
    EXPECT_TRUE(got.ends_with(c.body_end)) << got.size() << " bytes";
    EXPECT_EQ(notified, c.notified);
  }
}

TEST_F(TlsServerTest, HandlerThatFailsHalfwayCostsItsConnectionOnly) {
  TlsClient client;
  ASSERT_TRUE(client.Connect(port_)) << client.error();
  ASSERT_TRUE(client.Send("GET /fails HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(client.ReadBody(false));  // cut short, never a complete reply
  TlsClient other;
  ASSERT_TRUE(other.Connect(port_)) << other.error();
  ASSERT_TRUE(other.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(other.ReadBody(false).value_or("(none)"), "hello");
}

TEST_F(TlsServerTest, FailedHandshakesLogWhy) {
  struct Case {
    const char* name;
    std::string want;  // in the log line
  };
  const Case cases[] = {
      {"no shared cipher", "no shared cipher (SSL routines)"},
      {"close in the middle", "stream truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      log_.clear();
    }
    TlsClient client;
    if (c.want == "stream truncated") {
      // A handshake record's first bytes, then the close.
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      const unsigned char partial[] = {22, 3, 1, 0, 200, 1, 0};
      ASSERT_EQ(::send(fd, partial, sizeof partial, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof partial));
      ::close(fd);
    } else {
      // The server's certificate is ECDSA: an RSA-only TLS 1.2 client shares no suite.
      EXPECT_FALSE(client.Connect(port_, TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256"));
    }
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return !log_.empty(); }));
    EXPECT_TRUE(log_[0].starts_with("http: TLS handshake error from 127.0.0.1:")) << log_[0];
    EXPECT_NE(log_[0].find(c.want), std::string::npos) << log_[0];
  }
}

}  // namespace
}  // namespace mailgauge::web
