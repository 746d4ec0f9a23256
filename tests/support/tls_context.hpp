#pragma once
// A server-side TLS context for tests, with the fixture certificate for localhost.

#include <openssl/ssl.h>

#include <memory>

namespace mailgauge::testing {

// The server context of tests/fixtures/webconfig/server.crt (localhost and
// 127.0.0.1, signed by the fixtures' test CA); null when OpenSSL cannot load it.
inline std::shared_ptr<SSL_CTX> FixtureServerContext() {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), MAILGAUGE_TEST_FIXTURES "/webconfig/server.crt") != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), MAILGAUGE_TEST_FIXTURES "/webconfig/server.key", SSL_FILETYPE_PEM) != 1) {
    return nullptr;
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

}  // namespace mailgauge::testing
