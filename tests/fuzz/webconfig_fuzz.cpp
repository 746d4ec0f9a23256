// The web configuration reader and the Authorization header parser over arbitrary
// input.
//
// Input: the file. The same bytes are also read as an Authorization header value.
//
// Checks: an error is one line that says where ("line N: ..." or the YAML parser's
// "yaml: ..."); an accepted file holds only bcrypt-shaped hashes and allowed
// headers, TLS on only with a certificate and a key, relative paths resolved; the
// result does not depend on the base directory beyond the paths; and credentials
// that parse, encoded again, parse to themselves.

#include <algorithm>

#include "fuzz_check.hpp"
#include "support/base64.hpp"
#include "platform/webconfig/basic_auth.hpp"
#include "platform/webconfig/webconfig.hpp"
#include "pkg/utils/quote.hpp"

namespace {

namespace webconfig = mailgauge::webconfig;
using mailgauge::utils::Quote;

using mailgauge::testing::Base64;

bool resolved(const std::string& path) { return path.empty() || path.front() == '/'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content = mailgauge::fuzz::Text(data, size);

  const auto got = webconfig::Parse(content, "/base/");
  if (!got.ok()) {
    const std::string& e = got.error().Text();
    FUZZ_CHECK(e.find('\n') == std::string::npos, "a multi-line error: {}", Quote(e));
    FUZZ_CHECK(e.starts_with("line ") || e.starts_with("yaml: "), "an error without a place: {}", Quote(e));
  } else {
    for (const auto& [user, hash] : got->Users) {
      FUZZ_CHECK(webconfig::IsBcryptHash(hash), "accepted {} for {}", Quote(hash), Quote(user));
    }
    static const std::string_view kAllowed[] = {"Strict-Transport-Security", "Content-Security-Policy",
                                                "X-XSS-Protection", "X-Frame-Options", "X-Content-Type-Options"};
    for (const auto& [name, value] : got->Headers) {
      FUZZ_CHECK(std::find(std::begin(kAllowed), std::end(kAllowed), name) != std::end(kAllowed), "accepted header {}",
                 Quote(name));
      FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos, "a line break in {}", Quote(value));
    }
    const auto& t = got->Tls;
    if (got->TlsEnabled()) {
      FUZZ_CHECK(!(t.Cert.empty() && t.CertFile.empty()) && !(t.Key.empty() && t.KeyFile.empty()),
                 "TLS on without a certificate and a key");
    }
    FUZZ_CHECK(resolved(t.CertFile) && resolved(t.KeyFile) && resolved(t.ClientCaFile),
               "a relative path left: {} {} {}", Quote(t.CertFile), Quote(t.KeyFile), Quote(t.ClientCaFile));
  }
  // The base directory only prefixes relative paths.
  const auto other = webconfig::Parse(content, "");
  FUZZ_CHECK(other.ok() == got.ok(), "the base directory changed the verdict");
  if (other.ok()) FUZZ_CHECK(other->Users == got->Users && other->Headers == got->Headers, "the base changed users");

  if (auto creds = webconfig::ParseBasicAuthorization(content)) {
    FUZZ_CHECK(creds->User.find(':') == std::string::npos, "user {} holds a colon", Quote(creds->User));
    const auto again = webconfig::ParseBasicAuthorization("Basic " + Base64(creds->User + ":" + creds->Password));
    FUZZ_CHECK(again && again->User == creds->User && again->Password == creds->Password, "{} does not round-trip",
               Quote(content));
  }
  return 0;
}
