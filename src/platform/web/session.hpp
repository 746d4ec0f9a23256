#pragma once
// One connection's life: read a request, run its handler, write the reply with Beast's
// serializer, again while the connection is kept alive. Written once for any
// ReplyStream (stream.hpp): plain TCP, or TLS (specialize Handshaker for a stream that
// needs one; it runs before the first read). Every wait on the client is bounded by a
// deadline of ServerTimeouts. Included only by the server's sources.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/web/connection.hpp"
#include "platform/web/listen_addr.hpp"
#include "platform/web/reply_util.hpp"
#include "platform/web/session_writer.hpp"
#include "platform/web/stream.hpp"
#include "platform/web/url.hpp"

namespace mailgauge::web::detail {

// The request line and headers may take 1 MiB, plus 4 KiB of slack for the read
// buffer, so a head of exactly 1 MiB is still read.
inline constexpr uint64_t kHeaderLimit = (1u << 20) + 4096;
// After an error reply, bytes read and dropped before closing, so the client sees the
// reply instead of a reset.
inline constexpr size_t kLingerLimit = 4u << 20;
// The first read of an idle connection; the head read grows the buffer as needed.
inline constexpr size_t kFirstRead = 1024;

// What runs on a new connection before its first request: nothing for plain TCP.
template <class Stream>
struct Handshaker {
  static asio::awaitable<beast::error_code> Run(Stream&, SessionHost&) { co_return beast::error_code{}; }
};

// Fills a Request straight from the wire and drops any body. basic_fields is not used
// because it cannot hold a field value over 64 KiB, which the 1 MiB header block allows.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  Request Req;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       beast::error_code&) override {
    Req.Method = std::string(method);
    Req.Target = std::string(target);
    Req.VersionMajor = version / 10;
    Req.VersionMinor = version % 10;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = bhttp::error::bad_method; }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    Req.Header.Add(name, value);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

template <ReplyStream Stream>
class Session final : public Connection, public std::enable_shared_from_this<Session<Stream>> {
 public:
  // stream's executor must be the connection's own strand.
  Session(Stream stream, std::shared_ptr<SessionHost> host) : io_(std::move(stream)), host_(std::move(host)) {
    boost::system::error_code ec;
    auto& socket = lowest().socket();
    auto local = socket.local_endpoint(ec);
    if (!ec) local_text_ = EndpointText(local);
    auto remote = socket.remote_endpoint(ec);
    if (!ec) remote_text_ = EndpointText(remote);
  }

  void Start() { asio::co_spawn(stream_.get_executor(), run(this->shared_from_this()), asio::detached); }

  void CloseIfIdle() override {
    // An orderly close: the waiting read ends, and run() closes as after any
    // complete exchange (with TLS, close_notify first).
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->CurrentState() == State::kIdle) self->lowest().cancel();
    });
  }
  void ForceClose() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->closeStream(); });
  }

 private:
  // The writer reaches into the session for its stream and deadlines.
  using Writer = SessionWriter<Session>;
  friend Writer;

  auto& lowest() { return io_.Lowest(); }

  void closeStream() {
    closed_ = true;
    write_watch_.cancel();
    io_.Shutdown();
  }

  // Writes what the serializer has until it needs the next piece of body or is done.
  // The write deadline counts from the last write that made progress: a slow reader
  // keeps its reply going, one that stopped is dropped. A watchdog checks it a few
  // times per deadline instead of arming a timer for every write.
  template <class Serializer>
  asio::awaitable<beast::error_code> writeAll(Serializer& sr) {
    lowest().expires_never();
    for (;;) {
      writing_ = true;
      last_progress_ = std::chrono::steady_clock::now();
      watchWrites();
      auto [ec, n] = co_await bhttp::async_write_some(stream_, sr, kTuple);
      writing_ = false;
      if (write_timed_out_) co_return beast::error::timeout;
      if (ec == bhttp::error::need_buffer) break;
      if (ec) {
        cut_ = true;
        co_return ec;
      }
      if (sr.is_done()) break;
    }
    if (stream_.Pending() > 0) co_return co_await flushStream();
    co_return beast::error_code{};
  }

  // Writes what the stream still holds of what was written to it, under the same
  // write deadline.
  asio::awaitable<beast::error_code> flushStream() {
    lowest().expires_never();
    while (stream_.Pending() > 0) {
      writing_ = true;
      last_progress_ = std::chrono::steady_clock::now();
      watchWrites();
      auto [ec, n] = co_await stream_.async_flush_some(kTuple);
      writing_ = false;
      if (write_timed_out_) co_return beast::error::timeout;
      if (ec) {
        cut_ = true;
        co_return ec;
      }
    }
    co_return beast::error_code{};
  }

  // Starts the watchdog unless it runs; it stops itself once no write is pending.
  void watchWrites() {
    if (watching_) return;
    watching_ = true;
    const auto period =
        std::max<std::chrono::steady_clock::duration>(host_->GetTimeouts().Write / 4, std::chrono::milliseconds(1));
    write_watch_.expires_after(period);
    write_watch_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
      self->watching_ = false;
      if (ec || !self->writing_) return;
      if (std::chrono::steady_clock::now() - self->last_progress_ >= self->host_->GetTimeouts().Write) {
        self->write_timed_out_ = true;
        self->closeStream();
        return;
      }
      self->watchWrites();
    });
  }

  enum class Ran { kYes, kRefused, kClientGone };
  // Runs fn on a thread of its own while this coroutine waits, unless the pool
  // refuses it (stopping, or full) or the client has gone by the time it would start.
  asio::awaitable<Ran> onBlockingThread(std::function<void()> fn) {
    Ran ran = Ran::kRefused;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &fn, &ran](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto work = asio::make_work_guard(asio::get_associated_executor(*h));
          host_->RunBlocking([this, h, work, &fn, &ran](bool run) mutable {
            if (run && io_.PeerGone()) {
              ran = Ran::kClientGone;
            } else if (run) {
              fn();
              ran = Ran::kYes;
            }
            auto ex = work.get_executor();
            asio::post(ex, [h]() mutable { std::move (*h)(); });
            work.reset();
          });
        },
        asio::use_awaitable);
    co_return ran;
  }

  // A short raw reply for a request that cannot be read at all; the connection then
  // lingers briefly so the client reads it before the close.
  asio::awaitable<void> writeRawAndLinger(std::string_view public_err) {
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    unsigned code = 0;
    std::from_chars(public_err.data(), public_err.data() + 3, code);
    res.result(code);
    res.reason(public_err.substr(4));
    res.insert(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.insert(bhttp::field::connection, "close");
    res.body() = std::string(public_err);
    bhttp::response_serializer<bhttp::string_body> sr(res);
    if (co_await writeAll(sr)) co_return;
    boost::system::error_code ignored;
    lowest().socket().shutdown(asio::socket_base::shutdown_send, ignored);
    enter(State::kIdle);  // nothing left to answer: a shutdown may close it
    if (host_->IsShuttingDown()) co_return;
    char sink[16384];
    size_t total = 0;
    lowest().expires_after(host_->GetTimeouts().ReadHeader);
    while (total < kLingerLimit) {
      auto [rec, got] = co_await lowest().async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      total += got;
    }
  }

  // Reads and answers one request; true when the connection stays open.
  asio::awaitable<bool> serveOne() {
    const ServerTimeouts& to = host_->GetTimeouts();
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeaderLimit));
    parser.body_limit(boost::none);
    lowest().expires_after(to.ReadHeader);
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buf_, parser, kTuple);
    if (ec == bhttp::error::header_limit) {
      co_await writeRawAndLinger("431 Request Header Fields Too Large");
      co_return false;
    }
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) co_return false;
    if (ec == bhttp::error::bad_version &&
        OtherMajorVersion(std::string_view(static_cast<const char*>(buf_.data().data()), buf_.size()))) {
      co_await writeRawAndLinger("505 HTTP Version Not Supported");
      co_return false;
    }
    if (ec) {
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
        co_await writeRawAndLinger("400 Bad Request");
      }
      co_return false;
    }
    enter(State::kBusy);

    Request& req = parser.Req;
    req.Host = std::string(req.Header.Get("Host"));
    req.RemoteAddr = remote_text_;
    req.Received = std::chrono::steady_clock::now();
    if (!ParseTarget(req)) {
      co_await writeRawAndLinger("400 Bad Request");
      co_return false;
    }

    if (!parser.is_done() && req.VersionMinor >= 1 && beast::iequals(req.Header.Get("Expect"), "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, 11};
      bhttp::response_serializer<bhttp::empty_body> sr(cont);
      if (co_await writeAll(sr)) co_return false;
    }
    // Bodies mean nothing to any route here; the parser drops them as they come.
    if (!parser.is_done()) {
      lowest().expires_after(to.ReadHeader);
      auto [bec, bn] = co_await bhttp::async_read(stream_, buf_, parser, kTuple);
      if (bec) co_return false;
    }

    const Router& router = host_->GetRouter();
    const bool keep_alive = parser.keep_alive();
    const bool blocking = router.DispatchFor(req) == Dispatch::kBlocking;
    Writer w(*this, req, keep_alive, blocking);
    bool failed = false;
    auto run = [&] {
      try {
        router.ServeHTTP(w, req);
      } catch (...) {
        // A handler bug costs its connection, not the process.
        failed = true;
      }
    };
    if (blocking) {
      io_.Lend();
      const Ran ran = co_await onBlockingThread(run);
      io_.Reclaim();
      if (ran == Ran::kRefused && !host_->IsShuttingDown()) {
        // Every worker is busy and the wait ran out: a refusal the client can retry,
        // answered and counted by the route like its handler's own.
        try {
          router.ServeRefused(w, req);
        } catch (...) {
          failed = true;
        }
      } else if (ran != Ran::kYes) {
        co_return false;
      }
    } else {
      run();
    }
    if (failed || w.Broken()) {
      cut_ = true;
      co_return false;
    }
    bool ok = false;
    try {
      ok = co_await w.Finish();
    } catch (const std::exception&) {
      // A header Beast cannot hold (a value over 64 KiB) costs the connection.
      cut_ = true;
      ok = false;
    }
    co_return ok && !w.CloseAfter() && !host_->IsShuttingDown();
  }

  asio::awaitable<void> run(std::shared_ptr<Session> self) {
    // An exception (out of memory, a settings reload that fails) costs this
    // connection alone: it is still closed and leaves the connection set, so a
    // later shutdown does not wait for it.
    try {
      co_await serveAll();
      // An orderly close (with TLS, close_notify) goes out under the write deadline, so
      // a client can tell a body that ends with the connection from one cut short;
      // hence never after a reply that was cut.
      if (!closed_ && !cut_ && !write_timed_out_ && stream_.CloseNotify()) (void)co_await flushStream();
    } catch (const std::exception&) {
    }
    closeStream();
    host_->Finished(self);
  }

  asio::awaitable<void> serveAll() {
    const ServerTimeouts& to = host_->GetTimeouts();
    bool first = true;
    enter(State::kHeaders);
    if (!co_await Handshaker<Stream>::Run(stream_, *host_)) {
      for (;;) {
        if (buf_.size() == 0) {
          // Waiting for a request costs no thread, and a shutdown may close it now.
          enter(State::kIdle);
          if (host_->IsShuttingDown()) break;
          // A new connection is expected to send its request at once.
          lowest().expires_after(first ? to.ReadHeader : to.Idle);
          auto [ec, n] = co_await stream_.async_read_some(buf_.prepare(kFirstRead), kTuple);
          if (ec) break;
          buf_.commit(n);
        }
        enter(State::kHeaders);
        first = false;
        if (!co_await serveOne()) break;
      }
    }
  }

  SessionStream<Stream> io_;    // who may touch it: see SessionStream
  Stream& stream_ = io_.get();  // the same stream
  // The write watchdog; strand only.
  asio::steady_timer write_watch_{stream_.get_executor()};
  bool watching_ = false;
  bool writing_ = false;  // a write to the client is pending
  bool write_timed_out_ = false;
  bool cut_ = false;     // a reply was cut short or a write failed: no orderly close
  bool closed_ = false;  // closeStream ran: the socket is shut down
  std::chrono::steady_clock::time_point last_progress_;
  const std::shared_ptr<SessionHost> host_;
  beast::flat_buffer buf_;  // strand only
  std::string local_text_, remote_text_;
};

}  // namespace mailgauge::web::detail
