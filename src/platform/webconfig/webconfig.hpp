#pragma once
// The web configuration file that Prometheus exporters share (TLS server settings,
// basic-auth users, extra response headers): read strictly, as operators know it
// from the other exporters that read the same file. Unknown keys, duplicate keys
// and invalid values are errors.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/utils/duration.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::webconfig {

enum class TlsVersion { kTls10, kTls11, kTls12, kTls13 };

enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

struct TlsServerConfig {
  // File paths are resolved against the directory of the web configuration file.
  std::string cert_file;
  std::string cert;  // inline PEM; cert_file wins when both are set
  std::string key_file;
  std::string key;
  std::string client_auth_type;  // as written; empty means NoClientCert
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::string client_ca_file;
  std::string client_ca;
  // Absent or null: no check. A list, even an empty one, must match a SAN of the leaf.
  std::optional<std::vector<std::string>> client_allowed_sans;
  TlsVersion min_version = TlsVersion::kTls12;
  TlsVersion max_version = TlsVersion::kTls13;
  std::vector<std::string> cipher_suites;      // IANA names, checked against kCipherSuites
  bool prefer_server_cipher_suites = true;     // accepted for compatibility; no effect
  std::vector<std::string> curve_preferences;  // CurveP256, CurveP384, CurveP521, X25519
};

// One parsed and checked file. Plain value; immutable once returned.
struct WebConfig {
  TlsServerConfig tls;
  bool http2 = true;
  // Extra response headers, names among the allowed ones, in file order.
  std::vector<std::pair<std::string, std::string>> headers;
  // User name to bcrypt hash; empty means no authentication.
  std::map<std::string, std::string, std::less<>> users;
  utils::Duration rate_limit_interval{0};
  int64_t rate_limit_burst = 0;

  // TLS is on when any of the certificate, key, client CA or client auth keys is
  // set; the other TLS keys alone leave the server on plain HTTP.
  bool TlsEnabled() const;
};

// An accepted cipher suite: its IANA name and OpenSSL's name. The table is in the
// order the server prefers them; TLS 1.3 rows have an empty OpenSSL name (those
// suites are always on).
struct CipherSuite {
  std::string_view iana;
  std::string_view openssl;
};
extern const std::vector<CipherSuite> kCipherSuites;

// Parses and checks content, a whole web configuration file; base_dir resolves
// relative file paths. Checks everything that needs no file: keys, value names,
// header names and values, bcrypt hash shapes, the presence of certificate and key,
// client CA without a client auth policy, and the cipher suites HTTP/2 needs.
// Errors are one line naming the key: "line 3: tls_server_config.min_version:
// unknown TLS version: TLS14".
utils::Result<WebConfig> Parse(std::string_view content, std::string_view base_dir);

// Reads and parses the file at path; read errors read "open /x: no such file or
// directory". The file must be a regular file of at most 1 MiB ("read /x: not a
// regular file"). An empty file means every default, unless emptyIsError: a file
// truncated while it is being rewritten ("read /x: file is empty").
utils::Result<WebConfig> Load(const std::string& path, bool emptyIsError = false);

// True when hash has the bcrypt shape: $2a$, $2b$ or $2y$, a cost from 04 to 31,
// and 53 characters of salt and hash.
bool IsBcryptHash(std::string_view hash);

}  // namespace mailgauge::webconfig
