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
  std::string CertFile;
  std::string Cert;  // inline PEM; cert_file wins when both are set
  std::string KeyFile;
  std::string Key;
  std::string ClientAuthType;  // as written; empty means NoClientCert
  webconfig::ClientAuth ClientAuth = ClientAuth::kNoClientCert;
  std::string ClientCaFile;
  std::string ClientCa;
  // Absent or null: no check. A list, even an empty one, must match a SAN of the leaf.
  std::optional<std::vector<std::string>> ClientAllowedSans;
  TlsVersion MinVersion = TlsVersion::kTls12;
  TlsVersion MaxVersion = TlsVersion::kTls13;
  std::vector<std::string> CipherSuites;      // IANA names, checked against kCipherSuites
  std::vector<std::string> CurvePreferences;  // CurveP256, CurveP384, CurveP521, X25519
};

// One parsed and checked file. Plain value; immutable once returned. The keys
// tls_server_config.prefer_server_cipher_suites and http_server_config.http2 are
// accepted when they hold a boolean, and change nothing: the server picks suites
// by its own order, and it serves HTTP/1.1 only.
struct WebConfig {
  TlsServerConfig Tls;
  // Extra response headers, names among the allowed ones, in file order.
  std::vector<std::pair<std::string, std::string>> Headers;
  // User name to bcrypt hash; empty means no authentication.
  std::map<std::string, std::string, std::less<>> Users;
  utils::Duration RateLimitInterval{0};
  int64_t RateLimitBurst = 0;

  // TLS is on when any of the certificate, key, client CA or client auth keys is
  // set; the other TLS keys alone leave the server on plain HTTP.
  bool TlsEnabled() const;
};

// An accepted cipher suite: its IANA name and OpenSSL's name. The table is in the
// order the server prefers them; TLS 1.3 rows have an empty OpenSSL name (those
// suites are always on).
struct CipherSuite {
  std::string_view Iana;
  std::string_view Openssl;
};
extern const std::vector<CipherSuite> kCipherSuites;

// Parses and checks content, a whole web configuration file; base_dir resolves
// relative file paths. Checks everything that needs no file: keys, value names,
// header names and values, bcrypt hash shapes, the presence of certificate and key,
// and client CA without a client auth policy.
// Errors are one line naming the key: "line 3: tls_server_config.min_version:
// unknown TLS version: TLS14".
utils::Result<WebConfig> Parse(std::string_view content, std::string_view base_dir);

// Reads and parses the file at path; read errors read "open /x: no such file or
// directory". The file must be a regular file of at most 1 MiB ("read /x: not a
// regular file"). An empty file means every default, unless empty_is_error: a file
// truncated while it is being rewritten ("read /x: file is empty"), or one that
// sets nothing (blanks, comments, keys without values: "read /x: file has no
// settings"), which is a save in progress or an empty template far more often
// than a wish to drop every setting.
utils::Result<WebConfig> Load(const std::string& path, bool empty_is_error = false);

// True when hash has the bcrypt shape: $2a$, $2b$ or $2y$, a cost from 04 to 31,
// and 53 characters of salt and hash.
bool IsBcryptHash(std::string_view hash);

}  // namespace mailgauge::webconfig
