/*
 * Checks the SSL_CTX that BuildTlsContext makes from a TlsServerConfig, mostly by what a handshake
 * against it does rather than by reading settings back. A test starts from serverConfig(), changes
 * some fields, builds the context and passes it to handshake() with a Client that describes the
 * peer. handshake() connects both ends in memory on one thread, without sockets, and returns the
 * server's verdict with the agreed protocol and cipher. Errors from building are compared by their
 * text and need no handshake.
 */
#include "platform/webconfig/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "support/temp_dir.hpp"

namespace mailgauge::webconfig {
namespace {

std::string fixture(const std::string& name) { return std::string(MAILGAUGE_TEST_FIXTURES) + "/webconfig/" + name; }

// The smallest configuration the tests build on: a matching certificate and key, with the other
// fields at their defaults. It returns a new value each time, so a change in one case does not
// reach another.
TlsServerConfig serverConfig() {
  TlsServerConfig t;
  t.CertFile = fixture("server.crt");
  t.KeyFile = fixture("server.key");
  return t;
}

// Tests fill this with designated initialisers, which must follow the declaration order, so moving
// a field breaks them. A field left out keeps OpenSSL's default behaviour.
struct Client {
  std::string cert;  // fixture base name ("client", "rogue", "server"), or empty for none
  // 0 sets no limit. A value below TLS 1.2 is also used as the minimum, so the client then offers
  // that one version.
  int max_version = 0;
  std::string ciphers;   // TLS 1.2 list, empty for OpenSSL's default
  std::string suites13;  // TLS 1.3 list in the client's order, empty for OpenSSL's default
  // OpenSSL's names, such as P-384, where the server setting says CurveP384.
  std::string groups;
  std::string alpn;  // wire format
};

// alpn and cipher are filled only after a successful handshake. An empty alpn with ok set means
// that no protocol was agreed.
struct Outcome {
  bool ok = false;
  std::string alpn;
  std::string cipher;
};

// One handshake over a memory pipe; ok is the server's verdict, which under TLS 1.3
// comes after the client already finished.
Outcome handshake(SSL_CTX* server, const Client& c) {
  // Owned here and freed on return. The server context stays the caller's and can serve several
  // handshakes.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> cctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_load_verify_locations(cctx.get(), fixture("ca.crt").c_str(), nullptr);
  // The client checks the server too, so a server certificate that does not chain to ca.crt also
  // makes the handshake fail.
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!c.cert.empty()) {
    EXPECT_EQ(SSL_CTX_use_certificate_file(cctx.get(), fixture(c.cert + ".crt").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(cctx.get(), fixture(c.cert + ".key").c_str(), SSL_FILETYPE_PEM), 1);
  }
  if (c.max_version) SSL_CTX_set_max_proto_version(cctx.get(), c.max_version);
  // OpenSSL's default security level can stop a client from offering TLS 1.1 at all. Level 0 lets
  // the offer go out, so that a refusal comes from the server under test.
  if (c.max_version && c.max_version < TLS1_2_VERSION) {
    SSL_CTX_set_min_proto_version(cctx.get(), c.max_version);
    SSL_CTX_set_cipher_list(cctx.get(), "DEFAULT:@SECLEVEL=0");
  }
  // OpenSSL keeps two lists: this call covers TLS 1.2 and below, the next one TLS 1.3 alone.
  // Setting one leaves the other at its default.
  if (!c.ciphers.empty()) SSL_CTX_set_cipher_list(cctx.get(), c.ciphers.c_str());
  if (!c.suites13.empty()) SSL_CTX_set_ciphersuites(cctx.get(), c.suites13.c_str());
  if (!c.groups.empty()) SSL_CTX_set1_groups_list(cctx.get(), c.groups.c_str());
  if (!c.alpn.empty()) {
    SSL_CTX_set_alpn_protos(cctx.get(), reinterpret_cast<const unsigned char*>(c.alpn.data()),
                            static_cast<unsigned>(c.alpn.size()));
  }

  BIO* sb = nullptr;
  BIO* cb = nullptr;
  // What one end writes the other can read. Size 0 selects OpenSSL's default buffer.
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  SSL* s = SSL_new(server);
  SSL* cl = SSL_new(cctx.get());
  // Each SSL takes over its end of the pair, used for both reading and writing, so SSL_free below
  // releases the BIOs as well.
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(cl, cb, cb);
  SSL_set_accept_state(s);
  SSL_set_connect_state(cl);
  // Sets the name sent to the server; the client's check of the certificate is whether it chains
  // to ca.crt.
  SSL_set_tlsext_host_name(cl, "localhost");

  Outcome out;
  bool client_done = false;
  // Both ends take turns, client first because it sends the opening message. SSL_ERROR_WANT_READ
  // means that an end waits for the other, and any other error ends the loop with ok still false.
  // A plain TLS 1.3 handshake takes two rounds: hello and the server's reply, then the client's
  // finish and the server's verdict. The limit of 50 keeps two ends that wait for each other from
  // looping forever.
  for (int round = 0; round < 50; ++round) {
    // A finished client is not called again while the server still judges its certificate.
    if (!client_done) {
      const int rc = SSL_do_handshake(cl);
      client_done = rc == 1;
      if (rc <= 0 && SSL_get_error(cl, rc) != SSL_ERROR_WANT_READ) break;
    }
    const int rs = SSL_do_handshake(s);
    if (rs == 1) {
      out.ok = true;
      break;
    }
    if (SSL_get_error(s, rs) != SSL_ERROR_WANT_READ) break;
  }
  if (out.ok) {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    // With no protocol agreed, len is 0 and alpn stays empty. The bytes belong to the SSL, so they
    // are copied before it is freed.
    SSL_get0_alpn_selected(s, &p, &len);
    out.alpn.assign(reinterpret_cast<const char*>(p), len);
    out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(s));
  }
  SSL_free(s);
  SSL_free(cl);
  // A refused handshake leaves entries in the thread's OpenSSL error queue. Left there, they would
  // mislead SSL_get_error in the next handshake and the empty-queue check in
  // BuildErrorsNameTheKey.
  ERR_clear_error();
  return out;
}

TEST(TlsContext, ClientAuthenticationTypes) {
  struct Case {
    const char* auth;
    const char* cert;  // none, client (signed by the CA), rogue (self-signed), server (serverAuth only)
    bool ok;
  };
  // A self-signed certificate passes wherever the type does not verify, and
  // VerifyClientCertIfGiven accepts no certificate but refuses a bad one. In the last row the
  // certificate does chain to the CA, as the client's own check of the server relies on, but it is
  // issued for servers, so its purpose rules it out.
  const Case cases[] = {
      {"NoClientCert", "", true},
      {"NoClientCert", "rogue", true},
      {"RequestClientCert", "", true},
      {"RequestClientCert", "rogue", true},
      {"RequireAnyClientCert", "", false},
      {"RequireAnyClientCert", "rogue", true},
      {"VerifyClientCertIfGiven", "", true},
      {"VerifyClientCertIfGiven", "client", true},
      {"VerifyClientCertIfGiven", "rogue", false},
      {"RequireAndVerifyClientCert", "", false},
      {"RequireAndVerifyClientCert", "client", true},
      {"RequireAndVerifyClientCert", "rogue", false},
      {"RequireAndVerifyClientCert", "server", false},
  };
  for (const auto& c : cases) {
    // Both versions are run because a refusal reaches the client at different points: under TLS
    // 1.3 it may already have finished.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(std::string(c.auth) + " with certificate '" + c.cert + "' TLS version " + std::to_string(version));
      auto cfg = serverConfig();
      // Parse normally derives the enum from this text. These tests skip Parse, so both fields are
      // set by hand.
      cfg.ClientAuthType = c.auth;
      cfg.ClientAuth = std::string(c.auth) == "NoClientCert"              ? ClientAuth::kNoClientCert
                       : std::string(c.auth) == "RequestClientCert"       ? ClientAuth::kRequestClientCert
                       : std::string(c.auth) == "RequireAnyClientCert"    ? ClientAuth::kRequireAnyClientCert
                       : std::string(c.auth) == "VerifyClientCertIfGiven" ? ClientAuth::kVerifyClientCertIfGiven
                                                                          : ClientAuth::kRequireAndVerifyClientCert;
      // The CA is also given for the two types that do not verify, which shows that having one
      // does not make them refuse the rogue certificate.
      if (cfg.ClientAuth != ClientAuth::kNoClientCert) cfg.ClientCaFile = fixture("ca.crt");
      auto ctx = BuildTlsContext(cfg);
      ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
      EXPECT_EQ(handshake(ctx->get(), {.cert = c.cert, .max_version = version}).ok, c.ok);
    }
  }
}

TEST(TlsContext, AllowedSans) {
  struct Case {
    const char* name;
    ClientAuth auth;
    std::vector<std::string> sans;
    const char* cert;
    bool ok;
  };
  // Names are compared exactly, including case, and only subject alternative names count. The list
  // also adds a requirement: VerifyClientCertIfGiven and RequestClientCert accept a client without
  // a certificate in the test above, but refuse it here, since it has no name to match.
  // RequireAnyClientCert still does not verify the chain, so a self-signed certificate with the
  // right name passes.
  const Case cases[] = {
      {"DNS name", ClientAuth::kRequireAndVerifyClientCert, {"other", "prometheus.test"}, "client", true},
      {"URI", ClientAuth::kRequireAndVerifyClientCert, {"spiffe://test/prometheus"}, "client", true},
      {"IPv4-mapped address in dotted form", ClientAuth::kRequireAndVerifyClientCert, {"10.0.0.1"}, "client", true},
      {"case matters", ClientAuth::kRequireAndVerifyClientCert, {"Prometheus.test"}, "client", false},
      {"CN does not count", ClientAuth::kRequireAndVerifyClientCert, {"prometheus"}, "client", false},
      {"empty list matches nothing", ClientAuth::kRequireAndVerifyClientCert, {}, "client", false},
      {"unverified modes take any certificate with the name",
       ClientAuth::kRequireAnyClientCert,
       {"prometheus.test"},
       "rogue",
       true},
      {"no certificate fails cleanly", ClientAuth::kVerifyClientCertIfGiven, {"prometheus.test"}, "", false},
      {"no certificate fails cleanly when only requested",
       ClientAuth::kRequestClientCert,
       {"prometheus.test"},
       "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = serverConfig();
    cfg.ClientAuth = c.auth;
    // The same text in every case, while the expected results vary with ClientAuth: the enum
    // decides.
    cfg.ClientAuthType = "set";
    cfg.ClientCaFile = fixture("ca.crt");
    // Assigning a vector sets the optional even when the vector is empty. That is how the
    // empty-list case differs from having no list, which would skip the name check.
    cfg.ClientAllowedSans = c.sans;
    auto ctx = BuildTlsContext(cfg);
    ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
    EXPECT_EQ(handshake(ctx->get(), {.cert = c.cert}).ok, c.ok);
  }
}

TEST(TlsContext, VersionsSuitesAndCurves) {
  struct Case {
    const char* name;
    TlsServerConfig server;
    Client client;
    bool ok;
  };
  // Applies one change to a fresh serverConfig(), so each row shows just what differs from the
  // default.
  auto with = [](auto change) {
    auto cfg = serverConfig();
    change(cfg);
    return cfg;
  };
  // The server takes standard suite names and the client OpenSSL's names for the same suites:
  // TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384 is ECDHE-ECDSA-AES256-GCM-SHA384. A refusal is
  // provoked by a client that offers nothing the server accepts. A list with only TLS 1.3 names
  // still counts as a list for TLS 1.2, so it leaves that version with no suite instead of its
  // defaults.
  const Case cases[] = {
      {"default allows 1.2", serverConfig(), {.max_version = TLS1_2_VERSION}, true},
      {"default refuses 1.1", serverConfig(), {.max_version = TLS1_1_VERSION}, false},
      {"minimum 1.3 refuses 1.2",
       with([](auto& c) { c.MinVersion = TlsVersion::kTls13; }),
       {.max_version = TLS1_2_VERSION},
       false},
      {"maximum 1.2 serves a 1.3 client at 1.2", with([](auto& c) { c.MaxVersion = TlsVersion::kTls12; }), {}, true},
      {"listed suite",
       with([](auto& c) { c.CipherSuites = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"}; }),
       {.max_version = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384"},
       true},
      {"unlisted suite",
       with([](auto& c) { c.CipherSuites = {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"}; }),
       {.max_version = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256"},
       false},
      {"default leaves out CBC-SHA256",
       serverConfig(),
       {.max_version = TLS1_2_VERSION, .ciphers = "ECDHE-ECDSA-AES128-SHA256"},
       false},
      {"TLS 1.3 names only leave 1.2 without suites",
       with([](auto& c) { c.CipherSuites = {"TLS_AES_128_GCM_SHA256"}; }),
       {.max_version = TLS1_2_VERSION},
       false},
      {"TLS 1.3 names only still serve 1.3",
       with([](auto& c) { c.CipherSuites = {"TLS_AES_128_GCM_SHA256"}; }),
       {},
       true},
      {"listed curve", with([](auto& c) { c.CurvePreferences = {"CurveP384"}; }), {.groups = "P-384"}, true},
      {"unlisted curve", with([](auto& c) { c.CurvePreferences = {"CurveP384"}; }), {.groups = "P-256"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = BuildTlsContext(c.server);
    ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
    EXPECT_EQ(handshake(ctx->get(), c.client).ok, c.ok);
  }
}

// TLS 1.3 suites cannot be configured, but the server picks among them: AES-128-GCM,
// the cheapest on hardware with AES instructions, unless the client puts ChaCha20
// first (no such instructions on its side).
TEST(TlsContext, Tls13SuiteChoice) {
  auto ctx = BuildTlsContext(serverConfig());
  ASSERT_TRUE(ctx.ok());
  // The last two rows offer a single suite and get it, so the AES-128 choice is a preference and
  // not a restriction.
  const struct {
    const char* client;
    const char* chosen;
  } cases[] = {
      {"", "TLS_AES_128_GCM_SHA256"},  // OpenSSL's default order puts AES-256 first
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
      {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client);
    // A failed handshake leaves cipher empty and so fails the comparison as well.
    EXPECT_EQ(handshake(ctx->get(), {.suites13 = c.client}).cipher, c.chosen);
  }
}

TEST(TlsContext, OffersHttp11ByAlpn) {
  auto ctx = BuildTlsContext(serverConfig());
  ASSERT_TRUE(ctx.ok());
  // Each name follows its length in one byte: 1 + 2 for h2 and 1 + 8 for http/1.1 make 12. The
  // server passes over h2 although the client lists it first.
  const std::string h2_and_11("\x02h2\x08http/1.1", 12);
  EXPECT_EQ(handshake(ctx->get(), {.alpn = h2_and_11}).alpn, "http/1.1");
  EXPECT_EQ(handshake(ctx->get(), {.alpn = std::string("\x02h2", 3)}).alpn, "");
}

TEST(TlsContext, InlinePemAndChainFile) {
  testing::TempDir dir;
  const std::string chain = dir.File("chain.crt");
  // The server's own certificate has to come first, as it is the one the key must match; those
  // after it are sent along as the chain.
  testing::WriteFile(chain, testing::ReadFile(fixture("server.crt")) + testing::ReadFile(fixture("ca.crt")));
  TlsServerConfig inline_cfg;
  inline_cfg.Cert = testing::ReadFile(chain);
  inline_cfg.Key = testing::ReadFile(fixture("server.key"));
  auto ctx = BuildTlsContext(inline_cfg);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
  EXPECT_TRUE(handshake(ctx->get(), {}).ok);
  STACK_OF(X509)* extra = nullptr;
  SSL_CTX_get0_chain_certs(ctx->get(), &extra);
  // Only the CA certificate counts here, because the server's own is held apart from the chain.
  // The stack still belongs to the context and must not be freed.
  EXPECT_EQ(sk_X509_num(extra), 1);
}

TEST(TlsContext, BuildErrorsNameTheKey) {
  testing::TempDir dir;
  const std::string junk = dir.File("junk.pem");
  // Exists and can be read, so its case gets past opening the file and fails on the content.
  testing::WriteFile(junk, "not a certificate\n");
  struct Case {
    const char* name;
    TlsServerConfig cfg;
    std::string want;
  };
  auto with = [](auto change) {
    auto cfg = serverConfig();
    change(cfg);
    return cfg;
  };
  // The setting named is the one to correct: a mismatched pair is reported under key_file. A
  // certificate given as the key is valid PEM of the wrong kind, so it gets the message about a
  // missing private key.
  const Case cases[] = {
      {"key of another certificate", with([](auto& c) { c.KeyFile = fixture("other.key"); }),
       "tls_server_config.key_file: private key does not match public key"},
      {"missing certificate file", with([](auto& c) { c.CertFile = "/nonexistent/s.crt"; }),
       "tls_server_config.cert_file: open /nonexistent/s.crt: no such file or directory"},
      {"certificate file without PEM", with([&](auto& c) { c.CertFile = junk; }),
       "tls_server_config.cert_file: no PEM certificate found"},
      {"certificate as key", with([](auto& c) { c.KeyFile = fixture("server.crt"); }),
       "tls_server_config.key_file: no unencrypted PEM private key found"},
      {"missing CA file", with([](auto& c) {
         // Turns client certificates on, the setting under which a CA file is used.
         c.ClientAuth = ClientAuth::kRequireAndVerifyClientCert;
         c.ClientCaFile = "/nonexistent/ca.crt";
       }),
       "tls_server_config.client_ca_file: open /nonexistent/ca.crt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = BuildTlsContext(c.cfg);
    ASSERT_FALSE(ctx.ok());
    EXPECT_NE(ctx.error().Text().find(c.want), std::string::npos) << ctx.error().Text();
    // ERR_peek_error looks at the oldest entry without removing it, and 0 means that there is
    // none.
    EXPECT_EQ(ERR_peek_error(), 0u) << "the OpenSSL error queue is left clean";
  }
}

TEST(TlsContext, CaFileWithoutCertificatesTrustsNobody) {
  auto cfg = serverConfig();
  cfg.ClientAuth = ClientAuth::kRequireAndVerifyClientCert;
  // Reads as an empty file. For the server certificate, content without PEM is an error, but here
  // the context is still built and trusts no issuer, so even the client signed by the test CA is
  // refused.
  cfg.ClientCaFile = "/dev/null";
  auto ctx = BuildTlsContext(cfg);
  ASSERT_TRUE(ctx.ok()) << ctx.error().Text();
  EXPECT_FALSE(handshake(ctx->get(), {.cert = "client"}).ok);
}

}  // namespace
}  // namespace mailgauge::webconfig
