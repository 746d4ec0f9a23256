/*
 * Runs a real HttpServer on a loopback port and talks to it through client sockets, checking
 * framing, connection reuse, dispatch, shutdown, deadlines and limits. ServerTest registers its
 * routes before it starts serving, and tests then dial the recorded port; its gate holds /slow
 * handlers in place until a test, or the teardown, opens it. Handlers run on the server's threads
 * and report back through atomics, a promise or a mutex-guarded list. Tests that need other
 * limits, addresses or lifetimes build a server of their own.
 */
#include "platform/web/server.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/web/server_fixture.hpp"
#include "support/gate.hpp"
#include "support/http_client.hpp"

namespace mailgauge::web {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::HttpConnection;
using testing::HttpGet;

// Numbered lines make a lost, repeated or reordered piece visible. The text is the same on each
// call, so a test can rebuild it to compare; it ends with the first line that reaches 204800
// bytes.
std::string bigBody() {
  std::string s;
  for (int i = 0; s.size() < 200 * 1024; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// A server on 127.0.0.1 with a few routes, serving on its own thread.
class ServerTest : public ServerFixture {
 protected:
  // The router is filled and stored in router_ before Start, which hands router_ to the server.
  void SetUp() override {
    auto router = std::make_shared<Router>();
    ASSERT_TRUE(router->Handle("/hello", [](ResponseWriter& w, const Request&) { (void)w.Write("hello"); }));
    ASSERT_TRUE(router->Handle(
        "/big",
        [](ResponseWriter& w, const Request&) {
          const std::string body = bigBody();
          // At least 50 separate writes, so the reply outgrows what the server can send with a
          // known length. substr shortens the last piece by itself.
          for (size_t i = 0; i < body.size(); i += 4096) (void)w.Write(std::string_view(body).substr(i, 4096));
        },
        Dispatch::kBlocking));
    ASSERT_TRUE(router->Handle(
        "/slow",
        [this](ResponseWriter& w, const Request&) {
          // Holds the handler until the gate opens, and lets a test wait for a given number of
          // handlers to have arrived.
          gate_.Enter();
          (void)w.Write("done");
          // Counted after the write, as the handler's last step, so a test can tell a finished
          // handler from a running one.
          ++slow_returned_;
        },
        Dispatch::kBlocking));
    ASSERT_TRUE(router->Handle(
        "/stream",
        [this](ResponseWriter& w, const Request&) {
          const std::string chunk(64 * 1024, 'x');
          // Starts as success, which the loop condition needs for its first round; the first
          // failed write replaces it and ends the loop.
          utils::Status result;
          for (int i = 0; i < 1024 && result; ++i) {
            auto n = w.Write(chunk);
            if (!n) result = n.error();
          }
          // A promise takes one value and throws on a second, so a test may request /stream only
          // once.
          stream_result_.set_value(result);
        },
        Dispatch::kBlocking));
    router_ = router;
    // Port 0 lets the kernel choose a free port; the fixture records the real one in port_.
    Start("127.0.0.1:0");
  }

  void Start(const std::string& address) { Serve(std::make_unique<HttpServer>(address, router_)); }

  // The gate must open first. Otherwise the base teardown would spend its whole 5 s grace on a
  // held /slow handler and then wait for it while destroying the server.
  void TearDown() override {
    gate_.Open();
    ServerFixture::TearDown();
  }

  utils::Result<HttpConnection> Dial() { return HttpConnection::Dial("127.0.0.1", port_); }

  // Kept so that tests can start further servers on the same routes.
  std::shared_ptr<Router> router_;
  // The handlers use this and the members below through the captured fixture. Derived members are
  // destroyed before the base's server_, so the server must already be gone when TearDown ends.
  Gate gate_;
  std::atomic<int> slow_returned_{0};
  // Result of the single /stream request: success, or the first write error.
  std::promise<utils::Status> stream_result_;
};

// HEAD must report the framing GET would have used: a length of 5 for the short reply, chunked for
// the long one.
TEST_F(ServerTest, HeadGetsTheHeadersOfGetWithoutBody) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  struct Case {
    std::string target;
    // An empty value means the header must be missing or empty, so each row also rules out the
    // other kind of framing.
    std::string length, encoding;
  };
  const Case cases[] = {
      {"/hello", "5", ""},
      {"/big", "", "chunked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto get = conn->Do("GET", c.target);
    ASSERT_TRUE(get) << get.error().Text();
    // On the same connection: stray body bytes after HEAD would garble the next reply.
    auto head = conn->Do("HEAD", c.target);
    ASSERT_TRUE(head) << head.error().Text();
    for (const auto* r : {&*get, &*head}) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->Header("Content-Length"), c.length);
      EXPECT_EQ(r->Header("Transfer-Encoding"), c.encoding);
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(r->Header("Date").empty());
    }
    EXPECT_EQ(head->body, "");
  }
  // The loop ended with a HEAD for /big; this request shows that no chunk of that reply was left
  // on the connection.
  auto after = conn->Do("GET", "/hello");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->body, "hello");
}

TEST_F(ServerTest, LargeBodyIsStreamedChunked) {
  auto r = HttpGet("127.0.0.1", port_, "/big");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Header("Transfer-Encoding"), "chunked");
  // A reply must not carry both framings: with chunks, the last chunk marks the end and not a
  // length.
  EXPECT_FALSE(r->HasHeader("Content-Length"));
  EXPECT_EQ(r->body, bigBody());
}

TEST_F(ServerTest, KeepAliveAndClose) {
  struct Case {
    std::string name, version;
    testing::HeaderList headers;
    std::string target;
    bool keptOpen;
    std::string connection;  // the reply's Connection header
  };
  // The two /big and /hello rows with keep-alive differ in framing only. HTTP/1.0 has no chunked
  // coding, so a streamed reply can end only with the connection, whatever the client asked for.
  const Case cases[] = {
      {"HTTP/1.1 keeps by default", "HTTP/1.1", {}, "/hello", true, ""},
      {"HTTP/1.1 close on request", "HTTP/1.1", {{"Connection", "close"}}, "/hello", false, "close"},
      {"HTTP/1.0 closes by default", "HTTP/1.0", {}, "/hello", false, ""},
      {"HTTP/1.0 keep-alive on request", "HTTP/1.0", {{"Connection", "keep-alive"}}, "/hello", true, "keep-alive"},
      {"HTTP/1.0 streamed reply closes", "HTTP/1.0", {{"Connection", "keep-alive"}}, "/big", false, ""},
      {"bad request target closes", "HTTP/1.1", {}, "*", false, "close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial();
    ASSERT_TRUE(conn);
    // A second and third reply on the same connection prove that it was kept; where a close is
    // expected, one request is all it can carry.
    for (int i = 0; i < (c.keptOpen ? 3 : 1); ++i) {
      auto r = conn->Do(c.target == "*" ? "OPTIONS" : "GET", c.target, c.headers, c.version);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->version, c.version);
      EXPECT_EQ(r->Header("Connection"), c.connection);
      if (c.target == "/big") {
        // Neither a length nor chunks: the body ends where the server closes, and
        // reading it fails within seconds if the server keeps the connection open.
        EXPECT_FALSE(r->HasHeader("Transfer-Encoding"));
        EXPECT_EQ(r->body, bigBody());
      }
    }
    if (!c.keptOpen) {
      // The header alone is not enough: the server must really close its end.
      EXPECT_TRUE(conn->PeerClosed());
    }
  }
}

TEST_F(ServerTest, UnreadableRequestsGetAnErrorAndClose) {
  struct Case {
    std::string name, raw;
    int status;
  };
  // The limit is 1048576 bytes. This header exceeds it by 8192 on its own, while the next one
  // stays 16384 below, which leaves room for the request line and Host.
  const std::string hugeHeader = "X-Big: " + std::string((1u << 20) + 8192, 'a') + "\r\n";
  const std::string bigHeader = "X-Big: " + std::string((1u << 20) - 16384, 'a') + "\r\n";
  const Case cases[] = {
      {"header block just under 1 MiB", "GET /hello HTTP/1.1\r\nHost: x\r\n" + bigHeader + "\r\n", 200},
      {"header block over 1 MiB", "GET /hello HTTP/1.1\r\nHost: x\r\n" + hugeHeader + "\r\n", 431},
      {"malformed escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"garbage request line", "HELLO\r\n\r\n", 400},
      {"unknown major version", "GET /hello HTTP/2.0\r\nHost: x\r\n\r\n", 505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->SendRaw(c.raw));
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.status);
    // The 200 row is the control: it shows that the limit does not strike early, and it has no
    // error reply to inspect.
    if (c.status == 200) continue;
    EXPECT_EQ(r->Header("Connection"), "close");
    // The error text begins with its code, for example 431.
    EXPECT_EQ(r->body.substr(0, 3), std::to_string(c.status));
  }
}

TEST_F(ServerTest, RequestBodyIsDiscarded) {
  auto conn = Dial();
  ASSERT_TRUE(conn);
  const std::string body(100000, 'b');
  // Both requests go out in one send. Unless exactly 100000 body bytes are skipped, the server
  // would read leftover b characters as the next request line, or lose the start of the GET.
  ASSERT_TRUE(conn->SendRaw("POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body + "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    auto r = conn->ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "hello");
  }
}

TEST_F(ServerTest, BlockingHandlersDoNotDelayInlineRoutes) {
  constexpr int kStuck = 10;
  std::vector<HttpConnection> stuck;
  for (int i = 0; i < kStuck; ++i) {
    auto conn = Dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Moved into the vector so that the connection stays open beyond this round and its reply can
    // be read later.
    stuck.push_back(std::move(*conn));
  }
  // Four handlers held inside are enough to make the point; the remaining requests may still be on
  // their way.
  ASSERT_TRUE(gate_.WaitEntered(4));
  // The gate stays shut until these replies arrive: a server that queued them behind
  // the stuck handlers would never answer.
  for (int i = 0; i < 3; ++i) {
    auto r = HttpGet("127.0.0.1", port_, "/hello");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "hello");
  }
  gate_.Open();
  for (auto& conn : stuck) {
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "done");
  }
}

TEST_F(ServerTest, WriteFailsOnceTheClientIsGone) {
  // The future is taken before the request is sent, so the result can be awaited however early the
  // handler finishes.
  auto result = stream_result_.get_future();
  {
    // Gone once the reply has begun: a client gone before would not be served.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string_view req = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    char first;
    // One byte proves that the reply has begun. Closing with the rest unread makes the kernel
    // reset the connection, so the server's later writes can fail.
    EXPECT_EQ(::recv(fd, &first, 1, 0), 1);
    ::close(fd);
  }
  // A bounded wait: a handler that never finishes fails the test here instead of hanging it.
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  auto st = result.get();
  ASSERT_FALSE(st) << "the handler wrote 64 MiB to a closed connection without an error";
  // Only the prefix is compared, because the port numbers differ from run to run.
  EXPECT_TRUE(st.error().Text().starts_with("write tcp 127.0.0.1:")) << st.error().Text();
}

TEST_F(ServerTest, GracefulShutdownFinishesRequestsInFlight) {
  // One completed request leaves this connection waiting between requests, the state that a
  // shutdown may close at once.
  auto idle = Dial();
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Do("GET", "/hello"));
  auto busy = Dial();
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Shutdown must find the handler running, not a request that the server has yet to read.
  ASSERT_TRUE(gate_.WaitEntered(1));

  // Shutdown waits for the held request, and only this thread opens the gate, so it has to run on
  // another one. If an ASSERT leaves early, this future's destructor blocks until Shutdown
  // returns.
  auto shutdown = std::async(std::launch::async, [&] { return server_->Shutdown(20s); });
  // Serving ends as soon as the shutdown begins, while the request still runs.
  ASSERT_EQ(serving_.wait_for(20s), std::future_status::ready);
  // get() empties the future, so the fixture's teardown sees it as no longer valid and does not
  // collect it again.
  auto served = serving_.get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(utils::ErrorCode::kServerClosed));
  EXPECT_EQ(served.error().Text(), "http: Server closed");
  // Checked while the gate is still shut: idle connections must not have to wait for the busy one.
  EXPECT_TRUE(idle->PeerClosed());
  EXPECT_FALSE(Dial()) << "still accepting after shutdown began";

  gate_.Open();
  auto r = busy->ReadResponse();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "done");
  // The client did not ask for a close; the stopping server announces it by itself.
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(shutdown.get());
  // A server that was shut down refuses to serve again and returns an error.
  EXPECT_FALSE(server_->ListenAndServe());
}

TEST_F(ServerTest, ShutdownDeadlineExceeded) {
  auto busy = Dial();
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate_.WaitEntered(1));
  // The gate is shut, so the request cannot finish within the 50 ms and the deadline is sure to
  // pass.
  auto st = server_->Shutdown(50ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(utils::ErrorCode::kDeadlineExceeded));
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  gate_.Open();
}

TEST_F(ServerTest, DestructionAfterATimedOutShutdownJoinsTheRunningHandler) {
  // The handler is released only after the destructor has begun: a destructor
  // that left it running would return before it did.
  auto busy = Dial();
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(gate_.WaitEntered(1));
  // Times out and leaves the handler at the gate, which is the state the destructor has to cope
  // with.
  ASSERT_FALSE(server_->Shutdown(50ms));
  (void)serving_.get();
  // Opens the gate from another thread, since this one will be blocked in the destructor. The 200
  // ms give the destructor time to begin first.
  std::thread opener([&] {
    std::this_thread::sleep_for(200ms);
    gate_.Open();
  });
  // Returns only after the handler has returned. It also leaves server_ null, so the teardown
  // skips its own Shutdown.
  server_.reset();
  EXPECT_EQ(slow_returned_.load(), 1);
  // Needed before the scope ends: destroying a thread that is still joinable terminates the
  // program.
  opener.join();
}

TEST(ServerStopTest, NothingOutlivesTheServerWhenClientsLeaveDuringTheStop) {
  // A client that leaves while the server stops races the stop's close of idle
  // connections; whichever wins, the server lets go of everything it was given.
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle("/hello", [](ResponseWriter& w, const Request&) { (void)w.Write("hello"); }));
  // The outcome depends on timing, so many rounds give both orders a chance to occur.
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    {
      HttpServer server("127.0.0.1:0", router);
      auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
      const uint16_t port = server.WaitForPort();
      ASSERT_NE(port, 0);
      {
        // The inner scope closes this connection right before Shutdown, so that the two closes
        // overlap.
        auto conn = HttpConnection::Dial("127.0.0.1", port);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->Do("GET", "/hello"));
      }
      EXPECT_TRUE(server.Shutdown(5s));
      (void)serving.get();
    }
    // The server is destroyed by now, so the local pointer must be the only owner left. A
    // connection or task that survived would keep the count above 1.
    ASSERT_EQ(router.use_count(), 1) << "the stopped server still holds its routes";
  }
}

TEST(BlockingLimitsTest, AFullPoolRefusesWith503AndSkipsClientsThatLeft) {
  // One worker, one place in its queue.
  Gate gate;
  // Counts the /count requests that were worked on; refusals counts those turned away. A request
  // whose client left should appear in neither.
  std::atomic<int> counted{0};
  std::atomic<int> refusals{0};
  auto router = std::make_shared<Router>();
  ASSERT_TRUE(router->Handle(
      "/hold", [&](ResponseWriter& w, const Request&) { gate.Enter(), (void)w.Write("held"); }, Dispatch::kBlocking));
  // The last argument answers in place of the handler when the pool has no room, so a refused
  // request leaves counted alone.
  ASSERT_TRUE(router->Handle(
      "/count", [&](ResponseWriter& w, const Request&) { ++counted, (void)w.Write("counted"); }, Dispatch::kBlocking,
      [&](ResponseWriter& w, const Request&) { ++refusals, Error(w, "refused by the route", 503); }));
  HttpServer server("127.0.0.1:0", router, {}, BlockingLimits{1, 1, 30s});
  auto serving = std::async(std::launch::async, [&] { return server.ListenAndServe(); });
  const uint16_t port = server.WaitForPort();
  ASSERT_NE(port, 0);

  auto holder = HttpConnection::Dial("127.0.0.1", port);
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->SendRaw("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The only worker must be taken before the next request is sent, or that request would run at
  // once instead of being queued.
  ASSERT_TRUE(gate.WaitEntered(1));
  {
    // Queued behind the holder, then gone before a worker is free.
    auto left = HttpConnection::Dial("127.0.0.1", port);
    ASSERT_TRUE(left);
    // Takes the single place in the queue; the end of this scope then closes the connection while
    // the task still waits.
    ASSERT_TRUE(left->SendRaw("GET /count HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Time for the server to read it and queue its task, with room for a loaded machine.
    std::this_thread::sleep_for(1s);
  }
  auto refused = HttpGet("127.0.0.1", port, "/count");
  ASSERT_TRUE(refused) << refused.error().Text();
  EXPECT_EQ(refused->status, 503) << "the queue is full";
  // Error adds the newline at the end.
  EXPECT_EQ(refused->body, "refused by the route\n") << "the route answers its own refusal";
  EXPECT_EQ(refusals.load(), 1);

  gate.Open();
  auto held = holder->ReadResponse();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->body, "held");
  // Tasks start in order: once this one is answered, the one queued before it ran or was skipped.
  auto after = HttpGet("127.0.0.1", port, "/count");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->body, "counted");
  // Only the last request may count. A 2 would mean that the abandoned one ran as well.
  EXPECT_EQ(counted.load(), 1) << "the request whose client had left was worked on";
  EXPECT_TRUE(server.Shutdown(5s));
  (void)serving.get();
}

TEST_F(ServerTest, ListenErrors) {
  const std::string inUse = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string address, error;
  };
  // The first address belongs to the fixture's running server. The others fail before any bind:
  // too many colons, a port above 65535, and no port at all.
  const Case cases[] = {
      {inUse, "listen tcp " + inUse + ": bind: address already in use"},
      {":::9107", "listen tcp: address :::9107: too many colons in address"},
      {"127.0.0.1:99999", "listen tcp: address 99999: invalid port"},
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    HttpServer other(c.address, router_);
    auto st = other.ListenAndServe();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
    // A failed start must also release those who wait for the port, with 0 as the answer.
    EXPECT_EQ(other.WaitForPort(), 0);
  }
}

TEST_F(ServerTest, ListensOnIpv6LiteralInBrackets) {
  HttpServer v6("[::1]:0", router_);
  auto serving = std::async(std::launch::async, [&] { return v6.ListenAndServe(); });
  const uint16_t port = v6.WaitForPort();
  // A machine without IPv6 is no fault of the server, so the test is skipped with the listen error
  // as its reason.
  if (port == 0) {
    auto st = serving.get();
    GTEST_SKIP() << "no IPv6 loopback here: " << st.error().Text();
  }
  // The client takes the bare address; brackets are needed only where a port follows in the same
  // string.
  auto r = HttpGet("::1", port, "/hello");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(v6.Shutdown(5s));
  EXPECT_TRUE(serving.get().error().Is(utils::ErrorCode::kServerClosed));
}

// Linux lists each thread of the process as one entry in this directory.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(ServerTest, IdleKeepAliveConnectionsCostNoThreads) {
  ASSERT_TRUE(HttpGet("127.0.0.1", port_, "/big"));  // every thread the server uses has run once
  // Taken after the warm-up request, so threads started on first use are not mistaken for the cost
  // of idle connections.
  const size_t before = threadCount();
  std::vector<HttpConnection> idle;
  for (int i = 0; i < 200; ++i) {
    auto conn = Dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Do("GET", "/hello"));
    idle.push_back(std::move(*conn));
  }
  // Exact equality: one thread per connection would add 200.
  EXPECT_EQ(threadCount(), before);
  // They are still usable.
  auto r = idle.back().Do("GET", "/hello");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "hello");
}

TEST_F(ServerTest, BlockingHandlersDoNotQueueBehindEachOther) {
  // Each waits on its own: none may queue behind the others, however many there are.
  constexpr int kStuck = 20;
  std::vector<HttpConnection> stuck;
  for (int i = 0; i < kStuck; ++i) {
    auto conn = Dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->SendRaw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    stuck.push_back(std::move(*conn));
  }
  // No handler can leave while the gate is shut, so reaching 20 means that all of them are inside
  // together. The teardown opens the gate.
  EXPECT_TRUE(gate_.WaitEntered(kStuck));
}

// A client socket that sends a request and then reads nothing, with a small receive
// buffer so the server's writes stall soon.
int stalledReader(uint16_t port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, because the receive window is negotiated while the connection is set up.
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // MSG_NOSIGNAL turns a send to a closed peer into an error return, where a SIGPIPE would end the
  // whole test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    // The socket is already closed here. On success the caller owns the descriptor and must close
    // it.
    return -1;
  }
  return fd;
}

// A server with short client deadlines, for slow, stalled and idle clients.
class DeadlineTest : public ServerFixture {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    ASSERT_TRUE(router->Handle("/hello", [](ResponseWriter& w, const Request&) { (void)w.Write("hello"); }));
    ASSERT_TRUE(router->Handle(
        "/big", [](ResponseWriter& w, const Request&) { (void)w.Write(bigBody()); }, Dispatch::kBlocking));
    // Writes until the client is dropped (at most 1 GiB) and records the error.
    ASSERT_TRUE(router->Handle(
        "/flood",
        [this](ResponseWriter& w, const Request&) {
          const std::string chunk(64 * 1024, 'x');
          // Stays empty if no write fails; the empty entry then fails the test's check of the
          // error's prefix.
          std::string error;
          for (int i = 0; i < 16384; ++i) {
            auto n = w.Write(chunk);
            if (!n) {
              error = n.error().Text();
              break;
            }
          }
          // Several /flood handlers finish on different threads, so the list is changed only under
          // the lock.
          std::lock_guard lock(mu_);
          flood_errors_.push_back(error);
          cv_.notify_all();
        },
        Dispatch::kBlocking));
    Serve(std::make_unique<HttpServer>("127.0.0.1:0", router, ServerTimeouts{300ms, 300ms, 300ms}));
  }

  // Guards flood_errors_; cv_ is notified after each entry is added.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> flood_errors_;
};

TEST_F(DeadlineTest, StalledReadersHoldOnlyTheirOwnConnection) {
  constexpr int kStalled = 10;
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    const int fd = stalledReader(port_, "GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_GE(fd, 0);
    stalled.push_back(fd);
  }
  // Other requests, blocking ones included, are served as if they were not there.
  for (int i = 0; i < 3; ++i) {
    auto r = HttpGet("127.0.0.1", port_, "/big");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, bigBody());
  }
  // The write deadline drops each of them, and their handlers learn it.
  std::unique_lock lock(mu_);
  // One entry per stalled client is expected. The predicate is checked under the lock, so an entry
  // added before the wait began is not missed.
  ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return flood_errors_.size() == kStalled; }));
  for (const auto& e : flood_errors_) EXPECT_TRUE(e.starts_with("write tcp 127.0.0.1:")) << e;
  // Closed only now: had the clients left earlier, the write errors could have come from their
  // close and not from the deadline.
  for (int fd : stalled) ::close(fd);
}

TEST_F(DeadlineTest, SilentIdleAndTricklingClientsAreClosed) {
  struct Case {
    std::string name, send;
    // Set where a reply is due first: it has to be read off before the close behind it can be
    // seen.
    bool readReply;
  };
  const Case cases[] = {
      {"nothing sent on a new connection", "", false},
      {"a request head that never ends", "GET /hello HTTP/1.1\r\nHo", false},
      {"a body that never comes", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab", false},
      {"idle after a reply", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = HttpConnection::Dial("127.0.0.1", port_);
    ASSERT_TRUE(conn);
    if (!c.send.empty()) {
      ASSERT_TRUE(conn->SendRaw(c.send));
    }
    if (c.readReply) {
      ASSERT_TRUE(conn->ReadResponse());
    }
    EXPECT_TRUE(conn->PeerClosed());
  }
  // A head that trickles in byte by byte is cut at the deadline, not at its last byte.
  auto slow = HttpConnection::Dial("127.0.0.1", port_);
  ASSERT_TRUE(slow);
  // About 65 bytes at 20 ms each take some 1.3 s, over four times the 300 ms deadline. Each gap is
  // far shorter than the deadline, so a timer restarted by every byte would never fire.
  const std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Pad: aaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  bool cut = false;
  for (char ch : head) {
    if (!slow->SendRaw(std::string(1, ch))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // A send can still succeed locally just after the server has closed, so a loop that ran to its
  // end is settled by looking for the close.
  EXPECT_TRUE(cut || slow->PeerClosed());
  auto reply = slow->ReadResponse();
  EXPECT_FALSE(reply) << "a head that took longer than its deadline was answered";
}

// The directory being listed is itself open, so the count includes that one descriptor too.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Lowers the soft descriptor limit for one test and puts it back.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // Starting from the saved values leaves the hard limit as it was, so the destructor can raise
    // the soft one again. The limit applies to the whole process, not just to one server.
    rlimit rl = saved_;
    rl.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  ~SoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST_F(ServerTest, OldestSilentConnectionIsReclaimedWhenDescriptorsRunShort) {
  // Room for about ten client connections beyond what is kept for scrapes.
  SoftLimit limit(openDescriptors() + 32 + 14);
  // Built with the lowered limit already in force; limit is declared earlier and so is restored
  // only after this server is gone.
  HttpServer small("127.0.0.1:0", router_);
  auto serving = std::async(std::launch::async, [&] { return small.ListenAndServe(); });
  const uint16_t port = small.WaitForPort();
  ASSERT_NE(port, 0);
  std::vector<HttpConnection> silent;
  // Both ends of each connection live in this process and draw on the same limit, so 16 silent
  // clients are more than it can hold.
  for (int i = 0; i < 16; ++i) {
    auto conn = HttpConnection::Dial("127.0.0.1", port);
    ASSERT_TRUE(conn);
    silent.push_back(std::move(*conn));
    std::this_thread::sleep_for(5ms);  // a clear order of age
  }
  // A new client that does send a request must be served although the silent ones have used up the
  // room.
  auto r = HttpGet("127.0.0.1", port, "/hello");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "hello");
  EXPECT_TRUE(silent.front().PeerClosed()) << "the oldest silent connection was kept";
  // Together with the check above this fixes the order: the oldest connection goes, and the newest
  // is still usable.
  auto last = silent.back().Do("GET", "/hello");
  ASSERT_TRUE(last) << "the newest connection was reclaimed: " << last.error().Text();
  EXPECT_TRUE(small.Shutdown(5s));
  (void)serving.get();
}

}  // namespace
}  // namespace mailgauge::web
