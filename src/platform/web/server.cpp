#include "platform/web/server.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/web/blocking_pool.hpp"
#include "platform/web/connection.hpp"
#include "platform/web/listen_addr.hpp"
#include "platform/web/session.hpp"
#include "platform/web/tls_session.hpp"

namespace mailgauge::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using detail::Connection;
using detail::kTuple;

constexpr int kIoThreads = 2;
// Descriptors kept free of client connections: the statistics socket, the log file
// and the /proc reads of scrapes, with room to spare.
constexpr size_t kReservedDescriptors = 32;
// What one running blocking handler (a scrape) may open besides its connection.
constexpr size_t kDescriptorsPerScrape = 3;

utils::Error serverClosed() { return utils::Error("http: Server closed", utils::ErrorCode::kServerClosed); }

size_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 16;
  size_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

// How many client connections the descriptor limit leaves room for.
size_t connectionBudget() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<size_t>::max();
  }
  const size_t used = openDescriptors() + kReservedDescriptors;
  const auto limit = static_cast<size_t>(rl.rlim_cur);
  return limit > used ? std::max<size_t>(limit - used, 1) : 1;
}

}  // namespace

struct HttpServer::Impl : detail::SessionHost, std::enable_shared_from_this<HttpServer::Impl> {
  Impl(std::string addr, std::shared_ptr<const web::Router> r, ServerTimeouts t, BlockingLimits b)
      : Address(std::move(addr)),
        Router(std::move(r)),
        Timeouts(t),
        Pool(std::make_shared<detail::BlockingPool>(
            detail::PoolLimits{b.Threads, b.Queue, std::chrono::ceil<std::chrono::milliseconds>(b.Wait)})) {}

  const std::string Address;
  const std::shared_ptr<const web::Router> Router;
  const ServerTimeouts Timeouts;

  asio::io_context Ioc{kIoThreads};
  // Keeps the I/O threads running until the owner has made its last post from
  // outside them (closing idle or all connections): a post made after they ran out
  // of work would never run, and as it holds its session, which holds this, would
  // keep everything alive. Released once, by ReleaseThreads().
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> KeepRunning{Ioc.get_executor()};
  Strand AcceptStrand{Ioc.get_executor()};
  tcp::acceptor Acceptor{AcceptStrand};      // AcceptStrand only
  asio::steady_timer Backoff{AcceptStrand};  // AcceptStrand only

  std::atomic<bool> ShuttingDown{false};
  const std::shared_ptr<detail::BlockingPool> Pool;
  std::atomic<size_t> BlockingRunning{0};

  // Guards everything below.
  std::mutex Mu;
  std::condition_variable Cv;
  bool Started = false;
  bool ListenDone = false;      // listening began, failed, or was pre-empted by Shutdown
  bool AcceptorClosed = false;  // set once Shutdown has really closed the listening socket
  uint16_t Port = 0;
  std::optional<utils::Error> AcceptError;
  std::unordered_set<std::shared_ptr<Connection>> Conns;
  std::unordered_set<const Connection*> Reclaimed;  // closing to free descriptors, still in conns
  size_t Budget = std::numeric_limits<size_t>::max();
  std::vector<std::thread> Threads;  // the I/O threads
  std::optional<TlsSettings> Tls;    // set before serving, then read-only

  // SessionHost
  const web::Router& GetRouter() const override { return *Router; }
  const ServerTimeouts& GetTimeouts() const override { return Timeouts; }
  bool IsShuttingDown() const override { return ShuttingDown.load(); }
  void RunBlocking(std::function<void(bool)> task) override {
    Pool->Submit([this, task = std::move(task)](bool run) {
      if (run) ++BlockingRunning;
      task(run);
      if (run) --BlockingRunning;
    });
  }
  void TlsFailed(const std::string& line) override {
    if (Tls && Tls->Log) Tls->Log(line);
  }
  void Finished(const std::shared_ptr<Connection>& c) override {
    std::lock_guard lock(Mu);
    Reclaimed.erase(c.get());
    Conns.erase(c);
    if (Conns.empty()) Cv.notify_all();
  }

  std::vector<std::shared_ptr<Connection>> Snapshot() {
    std::lock_guard lock(Mu);
    return {Conns.begin(), Conns.end()};
  }

  // True when one more connection would eat into the descriptors kept for scrapes.
  bool OverBudget() const {
    return Conns.size() - Reclaimed.size() + kDescriptorsPerScrape * BlockingRunning.load() > Budget;
  }

  // Closes the connection that has waited longest for a request (idle, or still
  // sending its head), other than keep; false when every one is busy.
  bool ReclaimOldest(const Connection* keep) {
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard lock(Mu);
      for (const auto& c : Conns) {
        if (c.get() == keep || c->CurrentState() == Connection::State::kBusy || Reclaimed.contains(c.get())) continue;
        if (!victim || c->Since() < victim->Since()) victim = c;
      }
      if (!victim) return false;
      Reclaimed.insert(victim.get());
    }
    victim->ForceClose();
    return true;
  }

  void CloseAcceptor() {
    // Handlers only run on threads that own a reference, so this cannot dangle.
    asio::post(AcceptStrand, [this] {
      boost::system::error_code ec;
      Acceptor.close(ec);
      Backoff.cancel();
      std::lock_guard lock(Mu);
      AcceptorClosed = true;
      Cv.notify_all();
    });
  }

  void BeginShutdown() {
    {
      std::lock_guard lock(Mu);
      ShuttingDown = true;
      Cv.notify_all();
    }
    CloseAcceptor();
  }

  void CloseIdle() {
    for (auto& c : Snapshot()) c->CloseIfIdle();
  }

  void ForceCloseAll() {
    for (auto& c : Snapshot()) c->ForceClose();
  }

  // Lets the I/O threads end once their work is done and returns them to join.
  std::vector<std::thread> ReleaseThreads() {
    std::lock_guard lock(Mu);
    KeepRunning.reset();
    return std::move(Threads);
  }

  asio::awaitable<void> AcceptLoop() {
    auto self = shared_from_this();
    auto delay = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, socket] = co_await Acceptor.async_accept(asio::make_strand(Ioc), kTuple);
      if (!Acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
          // Out of descriptors: free one held by a connection that sends nothing.
          if (ReclaimOldest(nullptr)) {
            Backoff.expires_after(std::chrono::milliseconds(1));
            co_await Backoff.async_wait(kTuple);
            continue;
          }
        }
        // Running out of descriptors or memory passes; wait a little and go on.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec.value() == ENFILE) {
          Backoff.expires_after(delay);
          co_await Backoff.async_wait(kTuple);
          delay = std::min(delay * 2, std::chrono::milliseconds(1000));
          continue;
        }
        if (ec == asio::error::connection_aborted || ec.value() == EPROTO) continue;
        std::lock_guard lock(Mu);
        AcceptError = utils::Error("accept tcp " + Address + ": " + detail::SysText(ec));
        Cv.notify_all();
        co_return;
      }
      delay = std::chrono::milliseconds(5);
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::shared_ptr<Connection> session;
      std::function<void()> start;
      // A TLS settings reload or a session that cannot be set up (out of memory)
      // costs this connection alone, never the accepting.
      try {
        if (Tls) {
          auto ctx = Tls->Context ? Tls->Context() : nullptr;
          if (!ctx) continue;  // no usable TLS settings: the socket closes here
          auto s = std::make_shared<detail::Session<detail::TlsStream>>(
              detail::TlsStream(beast::tcp_stream(std::move(socket)), ctx.get()), shared_from_this());
          start = [s] { s->Start(); };
          session = std::move(s);
        } else {
          auto s = std::make_shared<detail::Session<detail::TcpStream>>(
              detail::TcpStream(beast::tcp_stream(std::move(socket))), shared_from_this());
          start = [s] { s->Start(); };
          session = std::move(s);
        }
      } catch (const std::exception&) {
        continue;  // the socket closes here
      }
      bool over = false;
      {
        std::lock_guard lock(Mu);
        if (ShuttingDown) continue;  // the socket closes with session
        Conns.insert(session);
        over = OverBudget();
      }
      if (over && !ReclaimOldest(session.get())) {
        // Every connection is busy: this one cannot be served without starving them.
        std::lock_guard lock(Mu);
        Conns.erase(session);
        continue;
      }
      start();
    }
  }

  utils::Status Listen(const detail::ListenAddr& la) {
    boost::system::error_code ec;
    auto fail = [&](std::string_view op) {
      boost::system::error_code ignored;
      Acceptor.close(ignored);
      return utils::Error("listen tcp " + la.Text + ": " + std::string(op) + ": " + detail::SysText(ec));
    };
    auto ep = la.Endpoint;
    Acceptor.open(ep.protocol(), ec);
    if (ec && la.Wildcard && ep.address().is_v6()) {
      // No IPv6 here: every IPv4 address is the next best thing.
      ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
      Acceptor.open(ep.protocol(), ec);
    } else if (!ec && la.Wildcard && ep.address().is_v4()) {
      // A wildcard IPv4 address listens on both families when it can, so ":9107"
      // and "0.0.0.0:9107" also reach IPv6 clients.
      boost::system::error_code ec6;
      Acceptor.close(ec6);
      Acceptor.open(tcp::v6(), ec6);
      if (!ec6) {
        ep = tcp::endpoint(asio::ip::address_v6::any(), ep.port());
      } else {
        Acceptor.open(tcp::v4(), ec);
      }
    }
    if (ec) return fail("socket");
    if (ep.address().is_v6() && la.Wildcard) Acceptor.set_option(asio::ip::v6_only(false), ec);
    Acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    Acceptor.bind(ep, ec);
    if (ec) return fail("bind");
    Acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    return utils::Ok();
  }
};

HttpServer::HttpServer(std::string address, std::shared_ptr<const Router> router, ServerTimeouts timeouts,
                       BlockingLimits blocking)
    : impl_(std::make_shared<Impl>(std::move(address), std::move(router), timeouts, blocking)) {}

void HttpServer::UseTls(TlsSettings tls) { impl_->Tls = std::move(tls); }

HttpServer::~HttpServer() {
  impl_->BeginShutdown();
  impl_->ForceCloseAll();
  impl_->Pool->Stop();
  // A handler still running returns once its writes fail on the closed connection
  // and its waits on peers end (by their deadlines, or sooner by the owner's stop).
  for (auto& t : impl_->ReleaseThreads()) t.join();
  impl_->Pool->Join();
}

utils::Status HttpServer::ListenAndServe() {
  auto self = impl_;
  {
    std::lock_guard lock(self->Mu);
    if (self->ShuttingDown) return serverClosed();
    if (self->Started) return utils::Error("http: server already started");
    self->Started = true;
  }
  auto finish_listen = [&] {
    std::lock_guard lock(self->Mu);
    self->ListenDone = true;
    self->Cv.notify_all();
  };
  auto la = detail::ResolveListen(self->Address);
  if (!la) {
    finish_listen();
    return la.error();
  }
  if (auto st = self->Listen(*la); !st) {
    finish_listen();
    return st.error();
  }

  std::unique_lock lock(self->Mu);
  if (self->ShuttingDown) {
    boost::system::error_code ignored;
    self->Acceptor.close(ignored);
    self->ListenDone = true;
    self->Cv.notify_all();
    return serverClosed();
  }
  boost::system::error_code ec;
  self->Port = self->Acceptor.local_endpoint(ec).port();
  self->Budget = connectionBudget();
  asio::co_spawn(self->AcceptStrand, self->AcceptLoop(), asio::detached);
  for (int i = 0; i < kIoThreads; ++i) self->Threads.emplace_back([self] { self->Ioc.run(); });
  self->ListenDone = true;
  self->Cv.notify_all();
  // Return only once no new connection can be accepted any more.
  self->Cv.wait(lock, [&] { return (self->ShuttingDown && self->AcceptorClosed) || self->AcceptError; });
  if (self->ShuttingDown) return serverClosed();
  return *self->AcceptError;
}

utils::Status HttpServer::Shutdown(utils::Duration timeout) {
  auto self = impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  self->BeginShutdown();
  self->CloseIdle();
  {
    std::unique_lock lock(self->Mu);
    if (!self->Cv.wait_until(lock, deadline, [&] { return self->Conns.empty(); })) {
      return utils::Error("context deadline exceeded", utils::ErrorCode::kDeadlineExceeded);
    }
  }
  // Nothing is left in flight: the I/O threads run out of work once they are let
  // go, the acceptor being closed, and the blocking threads are idle.
  self->Pool->Stop();
  for (auto& t : self->ReleaseThreads()) t.join();
  self->Pool->Join();
  return utils::Ok();
}

uint16_t HttpServer::WaitForPort() {
  std::unique_lock lock(impl_->Mu);
  impl_->Cv.wait(lock, [&] { return impl_->ListenDone || impl_->ShuttingDown; });
  return impl_->Port;
}

}  // namespace mailgauge::web
