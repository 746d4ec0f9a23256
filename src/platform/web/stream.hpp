#pragma once
// The one interface a session reads and writes through, whatever the connection
// speaks, and the one rule for who may touch a connection's stream. Included only by
// the server's sources.

#include <poll.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/write.hpp>
#include <concepts>
#include <cstddef>
#include <exception>
#include <future>
#include <utility>

namespace mailgauge::web::detail {

// A connection's stream: an Asio stream whose lowest layer is a beast::tcp_stream on a
// non-blocking socket, with what a reply needs beyond reads and writes. A stream may
// hold written bytes of its own (TLS records) until they are worth a socket write; on
// plain TCP it never does, and those members cost nothing.
template <class S>
concept ReplyStream = requires(S& s, const S& cs, boost::asio::const_buffer b, boost::beast::error_code& ec) {
  typename S::executor_type;
  s.get_executor();
  s.next_layer();
  // Takes what one call takes of b without blocking; would_block when the socket is
  // full. May keep bytes pending instead of writing them.
  { s.write_some(b, ec) } -> std::same_as<std::size_t>;
  // Bytes held that the socket has not taken yet.
  { cs.Pending() } -> std::same_as<std::size_t>;
  // The held bytes are worth a socket write of their own now.
  { cs.Backlogged() } -> std::same_as<bool>;
  // Queues what an orderly close sends first (TLS: close_notify); true when bytes are
  // pending, which async_flush_some then writes.
  { s.CloseNotify() } -> std::same_as<bool>;
  s.async_flush_some(boost::asio::use_awaitable);
};

// Plain TCP: writes go to the socket as they come; nothing is held or flushed.
class TcpStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  explicit TcpStream(next_layer_type next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::beast::error_code& ec) {
    return next_.socket().write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return next_.socket().write_some(buffers);
  }

  std::size_t Pending() const noexcept { return 0; }
  bool Backlogged() const noexcept { return false; }
  bool CloseNotify() noexcept { return false; }

  // Completes (never inline) with nothing written.
  template <class Token>
  auto async_flush_some(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        [posted = false, ex = get_executor()](auto& self) mutable {
          if (posted) return self.complete(boost::beast::error_code{}, 0);
          posted = true;
          boost::asio::post(ex, std::move(self));
        },
        token, next_);
  }

 private:
  next_layer_type next_;
};

// A connection's stream and who may touch it.
//
// The connection's strand owns the stream. It lends it, for the whole run of one
// blocking handler, to that handler's thread (Lend() before, Reclaim() after, both on
// the strand). While it is lent:
//  - the borrowing thread writes a streamed reply's pieces with WriteLent(). It writes
//    while the socket takes the bytes at once (no hand-over, no copy; TLS encrypts
//    there too). When the socket is full it hands the rest of that piece back to the
//    strand, which finishes it under the write deadline, and waits for it: only this
//    thread waits on a slow reader, and only until the deadline drops the reply.
//  - the strand touches the stream only to run such a finish, and to shut the socket
//    down (Shutdown()), which fails the borrower's writes; the descriptor is closed
//    only once the stream is back.
//  - any thread may ask PeerGone(): it only polls the descriptor.
// Everything else about a stream is the strand's alone.
template <ReplyStream Stream>
class SessionStream {
 public:
  explicit SessionStream(Stream stream) : stream_(std::move(stream)) {
    boost::beast::error_code ignored;
    // The borrower's writes must never block.
    Lowest().socket().non_blocking(true, ignored);
  }

  Stream& get() { return stream_; }
  auto& Lowest() { return boost::beast::get_lowest_layer(stream_); }

  void Lend() { lent_ = true; }
  void Reclaim() { lent_ = false; }

  // Strand only. Shuts the socket down both ways; closes it unless it is lent.
  void Shutdown() {
    boost::beast::error_code ignored;
    Lowest().socket().shutdown(boost::asio::socket_base::shutdown_both, ignored);
    if (!lent_) Lowest().close();
  }

  // True once the client has closed or reset its connection: nobody would read a
  // reply. Any thread.
  bool PeerGone() {
    pollfd p{Lowest().socket().native_handle(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // The borrowing thread only. Writes what the serializer has of the current piece
  // (it must need a further piece once this one is written). When the socket is full,
  // finish(holds_only) runs on the strand and its result is returned: holds_only says
  // the serializer has taken the piece and only the stream's held bytes are left.
  template <class Serializer, class Finish>
  boost::beast::error_code WriteLent(Serializer& sr, Finish&& finish) {
    namespace bhttp = boost::beast::http;
    bool holds_only = false;
    for (;;) {
      boost::beast::error_code ec;
      bhttp::write_some(stream_, sr, ec);
      if (ec == bhttp::error::need_buffer) {
        // Bytes held back for a larger write wait for the next piece or the end of the
        // reply; a backlog the socket did not take goes to the strand (asked again,
        // the serializer would hand out the same piece).
        holds_only = stream_.Backlogged();
        if (holds_only) break;
        return {};
      }
      if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) break;
      if (ec) return ec;
    }
    std::promise<boost::beast::error_code> done;
    auto written = done.get_future();
    boost::asio::co_spawn(stream_.get_executor(), finish(holds_only),
                          [&done](std::exception_ptr e, boost::beast::error_code ec) {
                            if (e) ec = boost::asio::error::operation_aborted;
                            done.set_value(ec);
                          });
    return written.get();
  }

 private:
  Stream stream_;
  bool lent_ = false;  // strand only
};

}  // namespace mailgauge::web::detail
