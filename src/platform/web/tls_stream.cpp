#include "platform/web/tls_stream.hpp"

#include <cstring>
#include <new>

namespace mailgauge::web::detail {

namespace asio = boost::asio;

namespace {

// Capacity kept by the ciphertext buffer once drained: a scrape's pieces reuse it, an
// idle connection does not hold more.
constexpr size_t kKeptCapacity = 512 * 1024;

struct MethodFree {
  void operator()(BIO_METHOD* m) const { BIO_meth_free(m); }
};

}  // namespace

BIO_METHOD* TlsStream::bioMethod() {
  static const std::unique_ptr<BIO_METHOD, MethodFree> kMethod = [] {
    std::unique_ptr<BIO_METHOD, MethodFree> m(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mailgauge"));
    if (m) {
      BIO_meth_set_read(m.get(), bioRead);
      BIO_meth_set_write(m.get(), bioWrite);
      BIO_meth_set_ctrl(m.get(), bioCtrl);
    }
    return m;
  }();
  return kMethod.get();
}

int TlsStream::bioRead(BIO* b, char* data, int len) {
  auto* core = static_cast<Core*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const size_t avail = core->In.size() - core->InPos;
  if (avail == 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  const size_t n = std::min(avail, static_cast<size_t>(len));
  std::memcpy(data, core->In.data() + core->InPos, n);
  core->InPos += n;
  if (core->InPos == core->In.size()) {
    core->In.clear();
    core->InPos = 0;
  }
  return static_cast<int>(n);
}

int TlsStream::bioWrite(BIO* b, const char* data, int len) {
  auto* core = static_cast<Core*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  core->Out.append(data, static_cast<size_t>(len));
  return len;
}

long TlsStream::bioCtrl(BIO* b, int cmd, long, void*) {
  auto* core = static_cast<Core*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // the session writes Core::out itself
    case BIO_CTRL_PENDING:
      return static_cast<long>(core->In.size() - core->InPos);
    case BIO_CTRL_WPENDING:
      return static_cast<long>(core->Out.size() - core->OutPos);
    default:
      return 0;
  }
}

TlsStream::TlsStream(next_layer_type next, SSL_CTX* ctx) : next_(std::move(next)), core_(new Core) {
  core_->Ssl.reset(SSL_new(ctx));
  BIO_METHOD* method = bioMethod();
  BIO* bio = (core_->Ssl && method) ? BIO_new(method) : nullptr;
  if (!bio) throw std::bad_alloc();
  BIO_set_data(bio, core_.get());
  BIO_set_init(bio, 1);
  SSL_set_bio(core_->Ssl.get(), bio, bio);  // takes the one reference
  SSL_set_options(core_->Ssl.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_set_accept_state(core_->Ssl.get());
}

TlsStream::Step TlsStream::result(int ret, boost::system::error_code& ec) {
  if (ret > 0) return Step::kDone;
  switch (SSL_get_error(core_->Ssl.get(), ret)) {
    case SSL_ERROR_WANT_READ:
      return Step::kWantRead;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;  // close_notify
      return Step::kFailed;
    default: {
      core_->Failed = true;
      // The same codes, and so the same texts, as Asio's SSL stream gives.
      const unsigned long code = ERR_get_error();
      if (code != 0) {
        ec = boost::system::error_code(static_cast<int>(code), asio::error::get_ssl_category());
      } else {
        ec = asio::ssl::error::unspecified_system_error;
      }
      return Step::kFailed;
    }
  }
}

void TlsStream::received(size_t n, boost::system::error_code& ec) {
  if (ec) {
    // A close without close_notify could be a cut reply; say so, as Asio does.
    if (ec == asio::error::eof && (SSL_get_shutdown(core_->Ssl.get()) & SSL_RECEIVED_SHUTDOWN) == 0) {
      ec = asio::ssl::error::stream_truncated;
    }
    return;
  }
  // What OpenSSL has read goes first, so a long upload does not grow the buffer.
  core_->In.erase(0, core_->InPos);
  core_->InPos = 0;
  core_->In.append(core_->Receive, n);
}

void TlsStream::sent(size_t n) {
  core_->OutPos += n;
  if (core_->OutPos < core_->Out.size()) return;
  core_->Out.clear();
  core_->OutPos = 0;
  if (core_->Out.capacity() > kKeptCapacity) core_->Out.shrink_to_fit();
}

bool TlsStream::sendNow(boost::system::error_code& ec) {
  while (Pending() > 0) {
    const size_t n = next_.socket().write_some(outData(), ec);
    if (ec) return false;
    sent(n);
  }
  return true;
}

bool TlsStream::encryptAll(const char* data, size_t n, boost::system::error_code& ec) {
  ERR_clear_error();
  size_t written = 0;
  // Without partial writes enabled, a write takes all of it or fails; with
  // renegotiation off, it never waits for the peer.
  const int r = SSL_write_ex(core_->Ssl.get(), data, n, &written);
  if (r == 1) return true;
  if (result(r, ec) == Step::kWantRead) ec = asio::ssl::error::unspecified_system_error;
  return false;
}

}  // namespace mailgauge::web::detail
