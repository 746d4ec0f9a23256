// The server's TLS stream on its own, against an OpenSSL client on a loopback
// connection: the handshake and a read, writes large and small through both write
// paths, a peer that stops reading, and an orderly close either way.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/tls_stream.hpp"
#include "support/tls_context.hpp"

namespace mailgauge::web::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes that differ from their neighbours', so a lost, repeated or reordered record
// shows up as a different string.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

// The two ways the session writes: through Asio on the strand, and without blocking
// from the thread that holds the stream.
enum class Path { kAsync, kNonBlocking };

class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = mailgauge::testing::FixtureServerContext();
    ASSERT_TRUE(ctx_);
    open();
  }
  void TearDown() override { close(); }

  // A new connection: the server's stream on one end, the client's socket on the other.
  void open() {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd_, 0);
    // A client that gets nothing gives up instead of hanging the test.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(acceptor.local_endpoint().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    tcp::socket socket = acceptor.accept();
    socket.non_blocking(true);  // as every session's socket is
    server_.emplace(boost::beast::tcp_stream(std::move(socket)), ctx_.get());
    client_ctx_ = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(client_ctx_, nullptr);
  }
  void close() {
    server_.reset();
    if (ssl_) SSL_free(ssl_);
    if (client_ctx_) SSL_CTX_free(client_ctx_);
    if (fd_ >= 0) ::close(fd_);
    ssl_ = nullptr;
    client_ctx_ = nullptr;
    fd_ = -1;
  }

  // Runs a server-side operation to its end on this thread.
  template <class T>
  T serve(asio::awaitable<T> op) {
    auto result = asio::co_spawn(io_, std::move(op), asio::use_future);
    io_.restart();
    io_.run();
    return result.get();
  }

  // On the client's thread. A client that fails shuts its socket down, so the server's
  // side of the test ends too.
  bool clientConnect(int maxVersion) {
    if (maxVersion != 0) SSL_CTX_set_max_proto_version(client_ctx_, maxVersion);
    ssl_ = SSL_new(client_ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) == 1) return true;
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  }
  std::optional<std::string> clientRead(size_t n) {
    std::string got;
    char chunk[16 * 1024];
    while (got.size() < n) {
      const int r = SSL_read(ssl_, chunk, static_cast<int>(std::min(sizeof chunk, n - got.size())));
      if (r <= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        return std::nullopt;
      }
      got.append(chunk, static_cast<size_t>(r));
    }
    return got;
  }

  asio::awaitable<error_code> handshake() {
    auto [ec] = co_await server_->async_handshake(asio::const_buffer(), kTuple);
    co_return ec;
  }
  // Both ends' handshake; true when both succeeded.
  bool connect(int maxVersion = 0) {
    auto client = std::async(std::launch::async, [this, maxVersion] { return clientConnect(maxVersion); });
    const error_code ec = serve(handshake());
    return client.get() && !ec;
  }

  asio::awaitable<std::string> readSome() {
    char buf[256];
    auto [ec, n] = co_await server_->async_read_some(asio::buffer(buf), kTuple);
    co_return ec ? "error: " + ec.message() : std::string(buf, n);
  }
  asio::awaitable<error_code> readError() {
    char buf[256];
    auto [ec, n] = co_await server_->async_read_some(asio::buffer(buf), kTuple);
    co_return ec;
  }

  // What the stream holds goes out.
  asio::awaitable<error_code> flush() {
    while (server_->Pending() > 0) {
      auto [ec, n] = co_await server_->async_flush_some(kTuple);
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  // Writes all of data along path, waiting for the socket when it is full, then flushes.
  asio::awaitable<error_code> writeAll(std::string_view data, Path path) {
    size_t off = 0;
    while (off < data.size()) {
      const auto rest = asio::buffer(data.data() + off, data.size() - off);
      if (path == Path::kAsync) {
        auto [ec, n] = co_await server_->async_write_some(rest, kTuple);
        if (ec) co_return ec;
        off += n;
        continue;
      }
      error_code ec;
      off += server_->write_some(rest, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (server_->Pending() > 0) {
          auto [fec, fn] = co_await server_->async_flush_some(kTuple);
          if (fec) co_return fec;
        } else {
          auto [wec] = co_await server_->next_layer().socket().async_wait(tcp::socket::wait_write, kTuple);
          if (wec) co_return wec;
        }
      } else if (ec) {
        co_return ec;
      }
    }
    co_return co_await flush();
  }

  asio::io_context io_;
  std::shared_ptr<SSL_CTX> ctx_;
  std::optional<TlsStream> server_;
  int fd_ = -1;
  SSL_CTX* client_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

TEST_F(TlsStreamTest, HandshakeThenReadsWhatTheClientSent) {
  struct Case {
    const char* name;
    int max_version;  // 0: the newest both speak
    int negotiated;
  };
  for (const Case& c : {Case{"TLS 1.3", 0, TLS1_3_VERSION}, Case{"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION}}) {
    SCOPED_TRACE(c.name);
    close();
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(connect(c.max_version));
    EXPECT_EQ(SSL_version(ssl_), c.negotiated);
    ASSERT_EQ(SSL_write(ssl_, "GET /metrics", 12), 12);
    EXPECT_EQ(serve(readSome()), "GET /metrics");
  }
}

TEST_F(TlsStreamTest, HandshakeWithAPlainTextClientFailsWithOpenSslsReason) {
  auto client = std::async(std::launch::async, [this] {
    static constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    return ::send(fd_, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  });
  const error_code ec = serve(handshake());
  EXPECT_GT(client.get(), 0);
  ASSERT_TRUE(ec);
  EXPECT_EQ(ec.category(), asio::error::get_ssl_category()) << ec.message();
  // After a TLS error no further record goes out: the close adds no close_notify.
  const size_t alert = server_->Pending();
  server_->CloseNotify();
  EXPECT_EQ(server_->Pending(), alert);
}

TEST_F(TlsStreamTest, WritesArriveWholeAndInOrder) {
  struct Case {
    const char* name;
    size_t size;
    Path path;
  };
  // Large: many records, more than one write call takes, more than the socket holds.
  constexpr size_t kLarge = 3 * 1024 * 1024 + 1;
  const Case cases[] = {
      {"small, async", 5, Path::kAsync},
      {"small, non-blocking", 5, Path::kNonBlocking},
      {"large, async", kLarge, Path::kAsync},
      {"large, non-blocking", kLarge, Path::kNonBlocking},
  };
  ASSERT_TRUE(connect());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = pattern(c.size);
    auto client = std::async(std::launch::async, [this, n = c.size] { return clientRead(n); });
    EXPECT_FALSE(serve(writeAll(data, c.path)));
    EXPECT_EQ(server_->Pending(), 0u);
    const auto got = client.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
  }
}

TEST_F(TlsStreamTest, AFullSocketHoldsTheRecordsUntilThePeerReads) {
  ASSERT_TRUE(connect());
  server_->next_layer().socket().set_option(asio::socket_base::send_buffer_size(64 * 1024));
  const std::string data = pattern(16 * 1024 * 1024);

  // The peer reads nothing: the non-blocking write stops taking bytes once the socket
  // is full, and keeps what it encrypted.
  size_t off = 0;
  error_code ec;
  while (off < data.size() && !ec) off += server_->write_some(asio::buffer(data.data() + off, data.size() - off), ec);
  ASSERT_EQ(ec, asio::error::would_block);
  ASSERT_LT(off, data.size());
  const size_t held = server_->Pending();
  EXPECT_GT(held, 0u);
  EXPECT_TRUE(server_->Backlogged());

  // Asked again while the socket is still full, it takes nothing and holds no more.
  EXPECT_EQ(server_->write_some(asio::buffer(data.data() + off, data.size() - off), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_EQ(server_->Pending(), held);

  // Once the peer reads, the held records and the rest arrive, nothing lost or doubled.
  auto client = std::async(std::launch::async, [this, n = data.size()] { return clientRead(n); });
  EXPECT_FALSE(serve(writeAll(std::string_view(data).substr(off), Path::kAsync)));
  const auto got = client.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), data.size());
  EXPECT_TRUE(*got == data);
}

TEST_F(TlsStreamTest, ServerCloseSendsCloseNotifyOnceAfterTheData) {
  // Before a handshake there is nothing to notify.
  EXPECT_FALSE(server_->CloseNotify());
  EXPECT_EQ(server_->Pending(), 0u);

  ASSERT_TRUE(connect());
  EXPECT_FALSE(serve(writeAll("bye", Path::kNonBlocking)));
  EXPECT_TRUE(server_->CloseNotify());
  EXPECT_FALSE(serve(flush()));
  EXPECT_FALSE(server_->CloseNotify());  // already sent
  EXPECT_EQ(server_->Pending(), 0u);

  EXPECT_EQ(clientRead(3), "bye");
  char b;
  const int r = SSL_read(ssl_, &b, 1);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(SSL_get_error(ssl_, r), SSL_ERROR_ZERO_RETURN);
}

TEST_F(TlsStreamTest, ClientCloseTellsANotifiedEndFromACut) {
  struct Case {
    const char* name;
    bool notify;  // close_notify before the socket closes
    error_code want;
  };
  const Case cases[] = {
      {"close_notify", true, asio::error::eof},
      {"socket closed without it", false, asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    close();
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(connect());
    if (c.notify) {
      EXPECT_EQ(SSL_shutdown(ssl_), 0);  // sent; the server's own not awaited
    }
    ::shutdown(fd_, SHUT_WR);
    EXPECT_EQ(serve(readError()), c.want);
  }
}

}  // namespace
}  // namespace mailgauge::web::detail
