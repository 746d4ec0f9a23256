#pragma once
// OpenSSL server contexts built from the TLS settings of a web configuration file.

#include <memory>

#include "platform/webconfig/webconfig.hpp"
#include "pkg/utils/error.hpp"

struct ssl_ctx_st;

namespace mailgauge::webconfig {

// A shared OpenSSL server context (SSL_CTX). Immutable once built; every
// connection made from it holds its own reference, so a replaced context lives
// until its last connection ends.
using TlsContext = std::shared_ptr<ssl_ctx_st>;

// Builds a server context: certificate chain and key (read now, and checked to
// pair), versions, cipher suites in the server's order, curves, client
// authentication with its CA pool and allowed SANs, HTTP/1.1 by ALPN. Fails with a
// line naming the key: "tls_server_config.key_file: private key does not match
// public key".
utils::Result<TlsContext> BuildTlsContext(const TlsServerConfig& tls);

}  // namespace mailgauge::webconfig
