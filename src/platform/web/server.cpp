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
  Impl(std::string addr, std::shared_ptr<const Router> r, ServerTimeouts t, BlockingLimits b)
      : address(std::move(addr)),
        router_(std::move(r)),
        timeouts_(t),
        pool(std::make_shared<detail::BlockingPool>(
            detail::PoolLimits{b.threads, b.queue, std::chrono::ceil<std::chrono::milliseconds>(b.wait)})) {}

  const std::string address;
  const std::shared_ptr<const Router> router_;
  const ServerTimeouts timeouts_;

  asio::io_context ioc{kIoThreads};
  // Keeps the I/O threads running until the owner has made its last post from
  // outside them (closing idle or all connections): a post made after they ran out
  // of work would never run, and as it holds its session, which holds this, would
  // keep everything alive. Released once, by releaseThreads().
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running{ioc.get_executor()};
  Strand accept_strand{ioc.get_executor()};
  tcp::acceptor acceptor{accept_strand};      // accept_strand only
  asio::steady_timer backoff{accept_strand};  // accept_strand only

  std::atomic<bool> shutting_down{false};
  const std::shared_ptr<detail::BlockingPool> pool;
  std::atomic<size_t> blocking_running{0};

  // Guards everything below.
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool listen_done = false;      // listening began, failed, or was pre-empted by Shutdown
  bool acceptor_closed = false;  // set once Shutdown has really closed the listening socket
  uint16_t port = 0;
  std::optional<utils::Error> accept_error;
  std::unordered_set<std::shared_ptr<Connection>> conns;
  std::unordered_set<const Connection*> reclaimed;  // closing to free descriptors, still in conns
  size_t budget = std::numeric_limits<size_t>::max();
  std::vector<std::thread> threads;  // the I/O threads
  std::optional<TlsSettings> tls;    // set before serving, then read-only

  // SessionHost
  const Router& router() const override { return *router_; }
  const ServerTimeouts& timeouts() const override { return timeouts_; }
  bool shuttingDown() const override { return shutting_down.load(); }
  void runBlocking(std::function<void(bool)> task) override {
    pool->Submit([this, task = std::move(task)](bool run) {
      if (run) ++blocking_running;
      task(run);
      if (run) --blocking_running;
    });
  }
  void tlsFailed(const std::string& line) override {
    if (tls && tls->log) tls->log(line);
  }
  void finished(const std::shared_ptr<Connection>& c) override {
    std::lock_guard lock(mu);
    reclaimed.erase(c.get());
    conns.erase(c);
    if (conns.empty()) cv.notify_all();
  }

  std::vector<std::shared_ptr<Connection>> snapshot() {
    std::lock_guard lock(mu);
    return {conns.begin(), conns.end()};
  }

  // True when one more connection would eat into the descriptors kept for scrapes.
  bool overBudget() const {
    return conns.size() - reclaimed.size() + kDescriptorsPerScrape * blocking_running.load() > budget;
  }

  // Closes the connection that has waited longest for a request (idle, or still
  // sending its head), other than keep; false when every one is busy.
  bool reclaimOldest(const Connection* keep) {
    std::shared_ptr<Connection> victim;
    {
      std::lock_guard lock(mu);
      for (const auto& c : conns) {
        if (c.get() == keep || c->state() == Connection::State::kBusy || reclaimed.contains(c.get())) continue;
        if (!victim || c->since() < victim->since()) victim = c;
      }
      if (!victim) return false;
      reclaimed.insert(victim.get());
    }
    victim->ForceClose();
    return true;
  }

  void closeAcceptor() {
    // Handlers only run on threads that own a reference, so this cannot dangle.
    asio::post(accept_strand, [this] {
      boost::system::error_code ec;
      acceptor.close(ec);
      backoff.cancel();
      std::lock_guard lock(mu);
      acceptor_closed = true;
      cv.notify_all();
    });
  }

  void beginShutdown() {
    {
      std::lock_guard lock(mu);
      shutting_down = true;
      cv.notify_all();
    }
    closeAcceptor();
  }

  void closeIdle() {
    for (auto& c : snapshot()) c->CloseIfIdle();
  }

  void forceCloseAll() {
    for (auto& c : snapshot()) c->ForceClose();
  }

  // Lets the I/O threads end once their work is done and returns them to join.
  std::vector<std::thread> releaseThreads() {
    std::lock_guard lock(mu);
    keep_running.reset();
    return std::move(threads);
  }

  asio::awaitable<void> acceptLoop() {
    auto self = shared_from_this();
    auto delay = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
      if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      if (ec) {
        if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
          // Out of descriptors: free one held by a connection that sends nothing.
          if (reclaimOldest(nullptr)) {
            backoff.expires_after(std::chrono::milliseconds(1));
            co_await backoff.async_wait(kTuple);
            continue;
          }
        }
        // Running out of descriptors or memory passes; wait a little and go on.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec.value() == ENFILE) {
          backoff.expires_after(delay);
          co_await backoff.async_wait(kTuple);
          delay = std::min(delay * 2, std::chrono::milliseconds(1000));
          continue;
        }
        if (ec == asio::error::connection_aborted || ec.value() == EPROTO) continue;
        std::lock_guard lock(mu);
        accept_error = utils::Error("accept tcp " + address + ": " + detail::SysText(ec));
        cv.notify_all();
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
        if (tls) {
          auto ctx = tls->context ? tls->context() : nullptr;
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
        std::lock_guard lock(mu);
        if (shutting_down) continue;  // the socket closes with session
        conns.insert(session);
        over = overBudget();
      }
      if (over && !reclaimOldest(session.get())) {
        // Every connection is busy: this one cannot be served without starving them.
        std::lock_guard lock(mu);
        conns.erase(session);
        continue;
      }
      start();
    }
  }

  utils::Status listen(const detail::ListenAddr& la) {
    boost::system::error_code ec;
    auto fail = [&](std::string_view op) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return utils::Error("listen tcp " + la.text + ": " + std::string(op) + ": " + detail::SysText(ec));
    };
    auto ep = la.endpoint;
    acceptor.open(ep.protocol(), ec);
    if (ec && la.wildcard && ep.address().is_v6()) {
      // No IPv6 here: every IPv4 address is the next best thing.
      ep = tcp::endpoint(asio::ip::address_v4::any(), ep.port());
      acceptor.open(ep.protocol(), ec);
    } else if (!ec && la.wildcard && ep.address().is_v4()) {
      // A wildcard IPv4 address listens on both families when it can, so ":9107"
      // and "0.0.0.0:9107" also reach IPv6 clients.
      boost::system::error_code ec6;
      acceptor.close(ec6);
      acceptor.open(tcp::v6(), ec6);
      if (!ec6) {
        ep = tcp::endpoint(asio::ip::address_v6::any(), ep.port());
      } else {
        acceptor.open(tcp::v4(), ec);
      }
    }
    if (ec) return fail("socket");
    if (ep.address().is_v6() && la.wildcard) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) return fail("bind");
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen");
    return utils::Ok();
  }
};

HttpServer::HttpServer(std::string address, std::shared_ptr<const Router> router, ServerTimeouts timeouts,
                       BlockingLimits blocking)
    : impl_(std::make_shared<Impl>(std::move(address), std::move(router), timeouts, blocking)) {}

void HttpServer::UseTls(TlsSettings tls) { impl_->tls = std::move(tls); }

HttpServer::~HttpServer() {
  impl_->beginShutdown();
  impl_->forceCloseAll();
  impl_->pool->Stop();
  // A handler still running returns once its writes fail on the closed connection
  // and its waits on peers end (by their deadlines, or sooner by the owner's stop).
  for (auto& t : impl_->releaseThreads()) t.join();
  impl_->pool->Join();
}

utils::Status HttpServer::ListenAndServe() {
  auto self = impl_;
  {
    std::lock_guard lock(self->mu);
    if (self->shutting_down) return serverClosed();
    if (self->started) return utils::Error("http: server already started");
    self->started = true;
  }
  auto finishListen = [&] {
    std::lock_guard lock(self->mu);
    self->listen_done = true;
    self->cv.notify_all();
  };
  auto la = detail::ResolveListen(self->address);
  if (!la) {
    finishListen();
    return la.error();
  }
  if (auto st = self->listen(*la); !st) {
    finishListen();
    return st.error();
  }

  std::unique_lock lock(self->mu);
  if (self->shutting_down) {
    boost::system::error_code ignored;
    self->acceptor.close(ignored);
    self->listen_done = true;
    self->cv.notify_all();
    return serverClosed();
  }
  boost::system::error_code ec;
  self->port = self->acceptor.local_endpoint(ec).port();
  self->budget = connectionBudget();
  asio::co_spawn(self->accept_strand, self->acceptLoop(), asio::detached);
  for (int i = 0; i < kIoThreads; ++i) self->threads.emplace_back([self] { self->ioc.run(); });
  self->listen_done = true;
  self->cv.notify_all();
  // Return only once no new connection can be accepted any more.
  self->cv.wait(lock, [&] { return (self->shutting_down && self->acceptor_closed) || self->accept_error; });
  if (self->shutting_down) return serverClosed();
  return *self->accept_error;
}

utils::Status HttpServer::Shutdown(utils::Duration timeout) {
  auto self = impl_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  self->beginShutdown();
  self->closeIdle();
  {
    std::unique_lock lock(self->mu);
    if (!self->cv.wait_until(lock, deadline, [&] { return self->conns.empty(); })) {
      return utils::Error("context deadline exceeded", utils::ErrorCode::kDeadlineExceeded);
    }
  }
  // Nothing is left in flight: the I/O threads run out of work once they are let
  // go, the acceptor being closed, and the blocking threads are idle.
  self->pool->Stop();
  for (auto& t : self->releaseThreads()) t.join();
  self->pool->Join();
  return utils::Ok();
}

uint16_t HttpServer::WaitForPort() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->listen_done || impl_->shutting_down; });
  return impl_->port;
}

}  // namespace mailgauge::web
