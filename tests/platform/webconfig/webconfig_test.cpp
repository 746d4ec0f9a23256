/*
 * Gives YAML text to Parse and checks either the settings that come out or the text of the error.
 * The second argument is the directory put before relative file names. Parse checks names, values
 * and combinations but does not open the certificate files, so settings here can name files such
 * as a and b that do not exist; reading them is left to the building of the TLS context. Load,
 * which starts from a path, is tested only for a missing file.
 */
#include "platform/webconfig/webconfig.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mailgauge::webconfig {
namespace {

// 60 characters, of which the first seven are the scheme and cost, "$2y$10$". BadFilesNameTheKey
// cuts the hash at these lengths to make broken ones.
constexpr const char* kHash = "$2y$10$i7tZ2Ve619T3sSyDkuFT/erFSO0K6ATdXaHXddYsf47Fn0ynpzd4y";

TEST(WebConfigParse, EmptyAndNullFilesMeanPlainHttpWithoutUsers) {
  // Parse itself takes a file that sets nothing as every default. Keeping earlier settings when
  // such a file appears during serving is the work of Source.
  for (const char* text : {"", "# only a comment\n", "---\n", "~\n", "null\n"}) {
    SCOPED_TRACE(text);
    auto c = Parse(text, "/etc/x/");
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_FALSE(c->TlsEnabled());
    EXPECT_TRUE(c->Users.empty());
    EXPECT_TRUE(c->Headers.empty());
  }
}

TEST(WebConfigParse, EveryKey) {
  const std::string text = std::string(R"(
tls_server_config:
  cert_file: server.crt
  key_file: /abs/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: ca/ca.crt
  client_allowed_sans: [prometheus.test, "spiffe://x"]
  min_version: TLS13
  max_version: TLS13
  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256, TLS_AES_128_GCM_SHA256]
  prefer_server_cipher_suites: false
  curve_preferences: [X25519, CurveP521]
http_server_config:
  http2: off
  headers:
    X-Frame-Options: sameorigin
    X-XSS-Protection: 1
    Strict-Transport-Security: max-age=31536000
basic_auth_users:
  alice: )") + kHash + R"(
rate_limit:
  interval: 1m30s
  burst: 20
)";
  auto c = Parse(text, "/etc/mailgauge/");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_TRUE(c->TlsEnabled());
  // Relative names get the directory in front, subdirectories included, while the absolute key
  // path stays as written.
  EXPECT_EQ(c->Tls.CertFile, "/etc/mailgauge/server.crt");
  EXPECT_EQ(c->Tls.KeyFile, "/abs/server.key");
  EXPECT_EQ(c->Tls.ClientCaFile, "/etc/mailgauge/ca/ca.crt");
  EXPECT_EQ(c->Tls.ClientAuth, ClientAuth::kRequireAndVerifyClientCert);
  ASSERT_TRUE(c->Tls.ClientAllowedSans.has_value());
  EXPECT_EQ(*c->Tls.ClientAllowedSans, (std::vector<std::string>{"prometheus.test", "spiffe://x"}));
  EXPECT_EQ(c->Tls.MinVersion, TlsVersion::kTls13);
  // One TLS 1.2 and one TLS 1.3 name: Parse accepts both kinds in one list and keeps them.
  EXPECT_EQ(c->Tls.CipherSuites.size(), 2u);
  EXPECT_EQ(c->Tls.CurvePreferences, (std::vector<std::string>{"X25519", "CurveP521"}));
  // A list of pairs and not a map, so the comparison also fixes the order, which is that of the
  // file. The bare 1 has to arrive as the text "1".
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Frame-Options", "sameorigin"}, {"X-XSS-Protection", "1"}, {"Strict-Transport-Security", "max-age=31536000"}};
  EXPECT_EQ(c->Headers, headers);
  EXPECT_EQ(c->Users.at("alice"), kHash);
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(c->RateLimitInterval, std::chrono::seconds(90));
  EXPECT_EQ(c->RateLimitBurst, 20);
}

TEST(WebConfigParse, WhatTurnsTlsOn) {
  struct Case {
    const char* name;
    const char* text;
    bool tls;
  };
  // Settings that merely tune TLS leave it off and are accepted without a certificate.
  // client_auth_type is different: given alone it is an error, as BadFilesNameTheKey shows. The x
  // and y of the last row are no PEM, which Parse does not look at.
  const Case cases[] = {
      {"versions alone", "tls_server_config:\n  min_version: TLS13\n", false},
      {"suites and curves alone",
       "tls_server_config:\n  cipher_suites: [TLS_AES_128_GCM_SHA256]\n  curve_preferences: [X25519]\n", false},
      {"sans alone", "tls_server_config:\n  client_allowed_sans: [a]\n", false},
      {"inline certificate and key", "tls_server_config:\n  cert: x\n  key: y\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text, "");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->TlsEnabled(), c.tls);
  }
}

TEST(WebConfigParse, AllowedSansNullDisablesAndEmptyListMatchesNothing) {
  // A key without a value is null and leaves the optional unset, so no name is checked. The empty
  // list further down is a set value, under which no client certificate can match.
  auto null_sans = Parse("tls_server_config:\n  client_allowed_sans:\n", "");
  ASSERT_TRUE(null_sans.ok());
  EXPECT_FALSE(null_sans->Tls.ClientAllowedSans.has_value());
  auto empty = Parse("tls_server_config:\n  client_allowed_sans: []\n", "");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->Tls.ClientAllowedSans.has_value());
  EXPECT_TRUE(empty->Tls.ClientAllowedSans->empty());
}

TEST(WebConfigParse, BadFilesNameTheKey) {
  const std::string tls = "tls_server_config:\n  cert_file: a\n  key_file: b\n";
  // Spelling is matched with its case: TLS13, RequireAndVerifyClientCert, X-Frame-Options and
  // sameorigin are accepted in EveryKey, while tls13, requireandverifyclientcert, x-frame-options
  // and DENY are refused here.
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // a part of the one-line error
  };
  // The broken hashes differ from a good one in a single respect. kHash + 7 skips "$2y$10$", so
  // the rows that put "$2y$03$" or "$2x$10$" in front change just the cost or the scheme, and 59
  // characters leave off the last of 60. Cost 03 is below bcrypt's minimum of 4.
  const Case cases[] = {
      {"syntax", "a: [", "yaml: line"},
      {"not a mapping", "- a\n", "expected a mapping"},
      {"unknown top key", "tls_config:\n  cert_file: a\n", "line 1: tls_config: unknown key"},
      {"unknown nested key", tls + "  certfile: c\n", "line 4: tls_server_config.certfile: unknown key"},
      {"duplicate key", tls + "  cert_file: c\n", "tls_server_config.cert_file: key given more than once"},
      {"version", tls + "  min_version: TLS14\n", "tls_server_config.min_version: unknown TLS version: TLS14"},
      {"version case", tls + "  max_version: tls13\n", "unknown TLS version: tls13"},
      {"OpenSSL cipher name", tls + "  cipher_suites: [ECDHE-RSA-AES128-GCM-SHA256]\n",
       "unknown cipher: ECDHE-RSA-AES128-GCM-SHA256"},
      {"insecure cipher", tls + "  cipher_suites: [TLS_RSA_WITH_AES_128_CBC_SHA256]\n", "unknown cipher"},
      {"curve", tls + "  curve_preferences: [P-256]\n", "unknown curve: P-256"},
      // Line breaks from the file are escaped: the error stays one line.
      {"folded cipher", tls + "  cipher_suites: [TLS_A\n\n\n   B]\n", "unknown cipher: TLS_A\\n\\nB"},
      {"quoted key", "\"a\\nb\\x01\": 1\n", "line 1: a\\nb\\x01: unknown key"},
      {"client auth case", tls + "  client_auth_type: requireandverifyclientcert\n", "invalid ClientAuth"},
      {"list where text", tls + "  min_version: [TLS12]\n", "tls_server_config.min_version: expected a single value"},
      {"text where list", tls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n", "expected a list"},
      {"bool", "http_server_config:\n  http2: maybe\n", "http_server_config.http2: cannot read \"maybe\" as a boolean"},
      {"bool without effect", tls + "  prefer_server_cipher_suites: 1\n",
       "tls_server_config.prefer_server_cipher_suites: cannot read \"1\" as a boolean"},
      {"duration", "rate_limit:\n  interval: 1d\n", "rate_limit.interval: cannot read"},
      {"header name", "http_server_config:\n  headers:\n    Server: x\n",
       "http_server_config.headers.Server: HTTP header \"Server\" can not be configured"},
      {"header name case", "http_server_config:\n  headers:\n    x-frame-options: deny\n", "can not be configured"},
      {"header value", "http_server_config:\n  headers:\n    X-Frame-Options: DENY\n",
       R"(invalid value for X-Frame-Options. Expected one of: ["deny" "sameorigin"], but got: "DENY")"},
      {"empty enumerated header", "http_server_config:\n  headers:\n    X-Content-Type-Options:\n",
       "invalid value for X-Content-Type-Options"},
      {"header line break", "http_server_config:\n  headers:\n    Content-Security-Policy: \"a\\r\\nSet-Cookie: x\"\n",
       "line breaks are not allowed"},
      {"DES hash", "basic_auth_users:\n  john: doe\n", "basic_auth_users.john: not a bcrypt hash"},
      {"MD5 hash", "basic_auth_users:\n  john: $apr1$abcdefgh$0123456789abcdefghijkl\n", "not a bcrypt hash"},
      {"cost 03", std::string("basic_auth_users:\n  john: $2y$03$") + (kHash + 7) + "\n", "not a bcrypt hash"},
      {"$2x$", std::string("basic_auth_users:\n  john: $2x$10$") + (kHash + 7) + "\n", "not a bcrypt hash"},
      {"truncated", std::string("basic_auth_users:\n  john: ") + std::string(kHash, 59) + "\n", "not a bcrypt hash"},
      {"no certificate", "tls_server_config:\n  key_file: b\n", "missing one of cert or cert_file"},
      {"no key", "tls_server_config:\n  cert_file: a\n", "missing one of key or key_file"},
      {"NoClientCert alone", "tls_server_config:\n  client_auth_type: NoClientCert\n", "missing one of cert"},
      {"CA without policy", tls + "  client_ca_file: ca.crt\n",
       "client CA's have been configured without a Client Auth Policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no directory given, relative names stay as they are.
    auto got = Parse(c.text, "");
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().Text().find(c.want), std::string::npos) << got.error().Text();
    // Text from the file may hold line breaks of its own. In the folded cipher YAML drops the
    // first of three breaks and keeps two, which the error shows as \n\n in escaped form.
    EXPECT_EQ(got.error().Text().find('\n'), std::string::npos) << "one line: " << got.error().Text();
  }
}

// This server speaks HTTP/1.1 only, so a suite list that an HTTP/2 server would
// refuse (no AES-128-GCM under TLS 1.2) works here and is accepted.
TEST(WebConfigParse, SuitesWithoutAes128GcmAreAccepted) {
  // Ends inside tls_server_config, so the indented min_version below continues that mapping, while
  // http_server_config starts a new top-level key.
  const std::string base =
      "tls_server_config:\n  cert_file: a\n  key_file: b\n  cipher_suites: [TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384]\n";
  // Even http2: true is accepted beside this list, since the setting does not make the server
  // speak HTTP/2.
  for (const std::string& extra :
       {std::string(""), std::string("http_server_config:\n  http2: true\n"),
        std::string("http_server_config:\n  http2: false\n"), std::string("  min_version: TLS13\n")}) {
    SCOPED_TRACE(extra);
    auto got = Parse(base + extra, "");
    EXPECT_TRUE(got.ok()) << got.error().Text();
  }
}

TEST(WebConfigParse, AliasesResolve) {
  // An anchor on an empty value under a key that does not exist: it has to give an error.
  auto got = Parse("x: &h\n", "");
  EXPECT_FALSE(got.ok());
  // &h names the hash of a, and *h repeats it for b, so both users get the same value.
  got = Parse(std::string("basic_auth_users:\n  a: &h ") + kHash + "\n  b: *h\n", "");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Users.at("b"), kHash);
}

TEST(WebConfigLoad, MissingFileNamesThePath) {
  auto got = Load("/nonexistent/web.yml");
  ASSERT_FALSE(got.ok());
  // Compared in full, unlike the errors above: the path appears once and no setting is named,
  // since no YAML has been read yet.
  EXPECT_EQ(got.error().Text(), "open /nonexistent/web.yml: no such file or directory");
}

}  // namespace
}  // namespace mailgauge::webconfig
