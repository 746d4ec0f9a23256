#pragma once
// A server-side TLS stream over beast::tcp_stream, on OpenSSL directly; a ReplyStream
// (stream.hpp). Records are encrypted into one unbounded buffer, so a large write
// becomes one socket write (not one per record through a fixed-size BIO pair), and
// whichever thread holds the stream can encrypt and write without blocking (write_some
// on the non-blocking socket), as plain TCP does. Included only by the server's sources.
//
// Not thread-safe: one thread at a time, and at most one read and one write pending;
// the session never reads and writes at once. Errors are Asio's: OpenSSL's reasons in
// asio's SSL category, a peer that closes without close_notify stream_truncated, socket
// and deadline errors as beast::tcp_stream reports them.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

namespace mailgauge::web::detail {

class TlsStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  // A server-side connection with ctx's settings (SSL takes its own reference).
  // Throws std::bad_alloc when OpenSSL cannot set it up.
  TlsStream(next_layer_type next, SSL_CTX* ctx);

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // Ciphertext produced but not yet taken by the socket.
  size_t Pending() const noexcept { return core_->Out.size() - core_->OutPos; }
  // write_some sends once this much ciphertext is pending: fewer, larger socket writes
  // cost both ends less (the reader also wakes less often). The session flushes the
  // rest at the end of a reply.
  bool Backlogged() const noexcept { return Pending() >= kSendAt; }

  // Server handshake; first holds bytes already read from the socket.
  template <class Token>
  auto async_handshake(boost::asio::const_buffer first, Token&& token) {
    core_->In.append(static_cast<const char*>(first.data()), first.size());
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(HandshakeOp{this, Op::kStart}, token,
                                                                              next_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer into;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer b(*it); b.size() > 0) {
        into = b;
        break;
      }
    }
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(ReadOp{this, into, Op::kStart},
                                                                                      token, next_);
  }

  // Encrypts as much of buffers as one call takes (unless ciphertext is still pending)
  // and makes one socket write. Completes with the plaintext bytes taken, which may be
  // 0 while older ciphertext drains; ciphertext may stay pending (see async_flush_some).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    boost::system::error_code ec;
    size_t taken = 0;
    if (Pending() == 0) taken = encrypt(buffers, ec);
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        WriteOp{this, ec, taken, false, Op::kStart}, token, next_);
  }

  // One socket write of pending ciphertext; completes with the bytes written.
  template <class Token>
  auto async_flush_some(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        WriteOp{this, {}, 0, true, Op::kStart}, token, next_);
  }

  // Queues the close_notify alert, once, when the handshake completed and no TLS
  // error broke the connection; the caller flushes it (async_flush_some). True when
  // ciphertext is pending.
  bool CloseNotify() {
    SSL* ssl = core_->Ssl.get();
    if (!core_->Failed && SSL_is_init_finished(ssl) && (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) == 0) {
      ERR_clear_error();
      if (SSL_shutdown(ssl) < 0) ERR_clear_error();
    }
    return Pending() > 0;
  }

  // Without blocking (the socket is non-blocking): encrypts what one call takes of
  // buffers and returns the plaintext bytes taken. Ciphertext is sent only once it is
  // backlogged(), first what is pending (would_block when the socket is still full),
  // then what the socket takes; below that it stays pending for the next call or a
  // flush.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (Backlogged() && !sendNow(ec)) return 0;
    const size_t taken = encrypt(buffers, ec);
    if (ec) return 0;
    if (!Backlogged()) return taken;
    boost::system::error_code sec;
    sendNow(sec);
    if (sec && sec != boost::asio::error::would_block && sec != boost::asio::error::try_again) ec = sec;
    return ec ? 0 : taken;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    const size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // Plaintext encrypted per write call at most, which bounds the pending ciphertext.
  static constexpr size_t kMaxPlain = 256 * 1024;
  static constexpr size_t kSendAt = 128 * 1024;
  // The plaintext of a full record.
  static constexpr size_t kRecord = SSL3_RT_MAX_PLAIN_LENGTH;
  // Socket bytes read per receive.
  static constexpr size_t kReceive = 17 * 1024;

  // What OpenSSL's BIO reads from and writes into; on the heap so that moving the
  // stream leaves the BIO's pointer valid.
  struct Core {
    std::unique_ptr<SSL, decltype(&SSL_free)> Ssl{nullptr, SSL_free};
    std::string In;  // received ciphertext not yet read by OpenSSL
    size_t InPos = 0;
    std::string Out;  // ciphertext not yet written to the socket
    size_t OutPos = 0;
    std::string Plain;    // small buffers gathered into one record (see encrypt)
    bool Failed = false;  // a TLS error: no further record may be sent
    char Receive[kReceive];
  };

  // OpenSSL's view of the connection: reads from Core::in, writes into Core::out.
  static BIO_METHOD* bioMethod();
  static int bioRead(BIO* b, char* data, int len);
  static int bioWrite(BIO* b, const char* data, int len);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);

  // Where an operation is: kPosted completes an op that needed no I/O.
  enum class Op { kStart, kRead, kWrite, kPosted, kDone };
  enum class Step { kDone, kWantRead, kFailed };

  // One OpenSSL call's outcome: kWantRead needs more ciphertext from the socket.
  Step result(int ret, boost::system::error_code& ec);
  // Socket data appended for OpenSSL; maps a close at the transport.
  void received(size_t n, boost::system::error_code& ec);
  void sent(size_t n);
  boost::asio::const_buffer outData() const { return {core_->Out.data() + core_->OutPos, Pending()}; }
  // Sends pending ciphertext without blocking; true once none is left.
  bool sendNow(boost::system::error_code& ec);
  // Encrypts all n bytes (the BIO takes any amount); false with ec on failure.
  bool encryptAll(const char* data, size_t n, boost::system::error_code& ec);

  // Encrypts what one call takes of buffers. Records stay full: small buffers (a
  // chunk's framing) share a record with their neighbours, while the bulk of a large
  // buffer is encrypted where it lies rather than gathered first.
  template <class ConstBuffers>
  size_t encrypt(const ConstBuffers& buffers, boost::system::error_code& ec) {
    namespace asio = boost::asio;
    std::string& carry = core_->Plain;
    carry.clear();
    size_t taken = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      const char* p = static_cast<const char*>(b.data());
      size_t n = std::min(b.size(), kMaxPlain - taken);
      if (n == 0) continue;
      taken += n;
      if (!carry.empty()) {
        const size_t fill = std::min(n, kRecord - carry.size());
        carry.append(p, fill);
        p += fill;
        n -= fill;
        if (carry.size() < kRecord) continue;
        if (!encryptAll(carry.data(), carry.size(), ec)) return 0;
        carry.clear();
      }
      const size_t whole = n - n % kRecord;
      if (whole > 0 && !encryptAll(p, whole, ec)) return 0;
      carry.append(p + whole, n - whole);
    }
    if (!carry.empty() && !encryptAll(carry.data(), carry.size(), ec)) return 0;
    return taken;
  }

  // Runs an OpenSSL step until it completes, reading and flushing as it needs.
  // Completion is never inline: an op that needs no I/O posts first.
  template <class Derived>
  struct Driven {
    TlsStream* S;
    TlsStream::Op Op;
    TlsStream::Step Step = Step::kDone;
    boost::system::error_code Err;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      auto& d = static_cast<Derived&>(*this);
      switch (Op) {
        case Op::kStart:
          break;
        case Op::kRead:
          S->received(ec ? 0 : n, ec);
          if (ec) return Finish(self, ec);
          break;
        case Op::kWrite:
          // A failed step's own error says more than the failed write of its alert.
          if (ec) return Finish(self, Step == Step::kFailed ? Err : ec);
          S->sent(n);
          if (S->Pending() > 0) return WriteMore(self);
          return AfterFlush(self);
        case Op::kPosted:
          return d.Complete(self, Err);
        case Op::kDone:
          return;
      }
      Step = d.Attempt(Err);
      if (S->Pending() > 0) return WriteMore(self);
      AfterFlush(self);
    }

    template <class Self>
    void WriteMore(Self& self) {
      Op = Op::kWrite;
      S->next_.async_write_some(S->outData(), std::move(self));
    }

    template <class Self>
    void AfterFlush(Self& self) {
      if (Step == Step::kWantRead) {
        Op = Op::kRead;
        S->next_.async_read_some(boost::asio::buffer(S->core_->Receive, kReceive), std::move(self));
        return;
      }
      Finish(self, Step == Step::kFailed ? Err : boost::system::error_code{});
    }

    template <class Self>
    void Finish(Self& self, boost::system::error_code ec) {
      auto& d = static_cast<Derived&>(*this);
      if (Op == Op::kStart) {
        Err = ec;
        Op = Op::kPosted;
        boost::asio::post(S->next_.get_executor(), std::move(self));
        return;
      }
      Op = Op::kDone;
      d.Complete(self, ec);
    }
  };

  struct HandshakeOp : Driven<HandshakeOp> {
    HandshakeOp(TlsStream* s, TlsStream::Op op) : Driven<HandshakeOp>{s, op} {}
    TlsStream::Step Attempt(boost::system::error_code& ec) {
      ERR_clear_error();
      return S->result(SSL_do_handshake(S->core_->Ssl.get()), ec);
    }
    template <class Self>
    void Complete(Self& self, boost::system::error_code ec) {
      self.complete(ec);
    }
  };

  struct ReadOp : Driven<ReadOp> {
    ReadOp(TlsStream* s, boost::asio::mutable_buffer into, TlsStream::Op op) : Driven<ReadOp>{s, op}, Into(into) {}
    boost::asio::mutable_buffer Into;
    size_t Got = 0;
    TlsStream::Step Attempt(boost::system::error_code& ec) {
      if (Into.size() == 0) return Step::kDone;
      const int want = static_cast<int>(std::min<size_t>(Into.size(), 1u << 30));
      ERR_clear_error();
      const int r = SSL_read(S->core_->Ssl.get(), Into.data(), want);
      if (r > 0) Got = static_cast<size_t>(r);
      return S->result(r, ec);
    }
    template <class Self>
    void Complete(Self& self, boost::system::error_code ec) {
      self.complete(ec, ec ? 0 : Got);
    }
  };

  // Writes pending ciphertext once (taken plaintext was encrypted at initiation).
  struct WriteOp {
    TlsStream* S;
    boost::system::error_code Err;
    size_t Taken;
    bool Flush;
    TlsStream::Op Op;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, size_t n = 0) {
      switch (Op) {
        case Op::kStart:
          if (Err || S->Pending() == 0) {
            Op = Op::kPosted;
            boost::asio::post(S->next_.get_executor(), std::move(self));
            return;
          }
          Op = Op::kWrite;
          S->next_.async_write_some(S->outData(), std::move(self));
          return;
        case Op::kWrite:
          if (!ec) S->sent(n);
          Op = Op::kDone;
          // A flush reports ciphertext bytes, a write the plaintext it took.
          self.complete(ec, ec ? 0 : (Flush ? n : Taken));
          return;
        case Op::kPosted:
          Op = Op::kDone;
          self.complete(Err, Err ? 0 : Taken);
          return;
        default:
          return;
      }
    }
  };

  next_layer_type next_;
  std::unique_ptr<Core> core_;
};

}  // namespace mailgauge::web::detail
