/*
 * Turns the YAML text of a web configuration file into a checked WebConfig, or into an error. Load
 * reads the file, parses it, wipes the text and takes the file's directory as the base for
 * relative paths; Parse starts from text in memory and a base directory given by the caller. Both
 * end in parseDocument, where one Reader walks the nodes and hands entries to callbacks that fill
 * the WebConfig. A failed read still returns a placeholder, so the Reader's first error must be
 * checked before the result is used. Rules that span several keys run only after a walk without
 * errors.
 */
#include "platform/webconfig/webconfig.hpp"

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "pkg/utils/ascii.hpp"
#include "pkg/utils/file.hpp"
#include "platform/yaml/yaml.hpp"

namespace mailgauge::webconfig {

// The server's preference order: ECDHE AES-128-GCM, AES-256-GCM, ChaCha20, then the
// CBC suites, ECDSA before RSA each time; the TLS 1.3 suites last (always on).
const std::vector<CipherSuite> kCipherSuites = {
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305"},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA"},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA"},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA"},
    {"TLS_AES_128_GCM_SHA256", ""},
    {"TLS_AES_256_GCM_SHA384", ""},
    {"TLS_CHACHA20_POLY1305_SHA256", ""},
};

// TLS counts as on as soon as a certificate, key, client CA or client_auth_type is given, even an
// incomplete set, so that parseDocument can report the missing half instead of serving plain HTTP.
// The raw text of client_auth_type is tested, not the enum: an explicit "NoClientCert" turns TLS
// on and then requires a certificate and key. Versions, suites, curves or allowed SANs alone leave
// it off.
bool WebConfig::TlsEnabled() const {
  return !Tls.Cert.empty() || !Tls.CertFile.empty() || !Tls.Key.empty() || !Tls.KeyFile.empty() ||
         !Tls.ClientCa.empty() || !Tls.ClientCaFile.empty() || !Tls.ClientAuthType.empty();
}

// Checks the form only, not that any password matches. The layout is "$2y$10$" (7 characters)
// followed by 53 of salt and hash, 60 in total.
bool IsBcryptHash(std::string_view h) {
  // The length test must stay first: the fixed indexes below rely on it.
  if (h.size() != 60 || h.substr(0, 2) != "$2" || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '3' || !utils::IsDigit(h[5])) return false;
  // The digit tests alone would let through "03" or "39"; as numbers, 3 and 39 fall outside 4 to
  // 31 and are refused.
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return std::all_of(h.begin() + 7, h.end(),
                     [](char c) { return c == '.' || c == '/' || utils::IsLetter(c) || utils::IsDigit(c); });
}

namespace {

using yaml::Node;

// Names and values in an error come from the file and may hold line breaks (a
// quoted key, a folded scalar); the error stays one line with them escaped.
std::string oneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, out of the control range; as a signed
    // char they would be negative and get escaped.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      // Other control bytes become two hex digits, so 0x1b is written as \x1b.
      out += fmt::format("\\x{:02x}", u);
    }
  }
  return out;
}

// Walks the parsed document strictly: every mapping key must be known and appear
// once. The first problem is kept as the outcome and ends the walk; after it the
// readers return empty values, which nothing uses.

class Reader {
 public:
  // Keeps a reference, so the document must outlive the Reader and the nodes that Resolve returns.
  explicit Reader(const yaml::Document& doc) : doc_(doc) {}

  // Follows aliases to the node they stand for. On failure the error is recorded and an empty node
  // comes back, so callers need no check of their own before using the reference.
  const Node& Resolve(const Node& n) const {
    const Node* p = &n;
    // Aliases are resolved by the parser's index; a chain is bounded by the node count.
    for (size_t hops = 0; p->Kind == Node::Kind::kAlias && p->Target != yaml::kNoNode; ++hops) {
      // Up to 65 aliases in a row are followed; one more is an error, which also ends a chain that
      // loops back on itself.
      if (hops > 64) {
        Fail(*p, "", "too many nested aliases");
        return kEmpty;
      }
      p = &doc_.At(p->Target);
    }
    // Still an alias here means that its Target is kNoNode: there is nothing to follow.
    if (p->Kind == Node::Kind::kAlias) {
      Fail(*p, "", "unknown anchor");
      return kEmpty;
    }
    return *p;
  }

  // Expects a node already passed through Resolve, since an alias is not a scalar and would count
  // as not null. An explicit null tag wins whatever the text; without it, a scalar not marked
  // Implicit is text even when it is empty or reads "null".
  static bool IsNull(const Node& n) {
    if (n.Kind != Node::Kind::kScalar) return false;
    if (n.Tag == "tag:yaml.org,2002:null") return true;
    if (!n.Implicit) return false;
    return n.Value.empty() || n.Value == "~" || n.Value == "null" || n.Value == "Null" || n.Value == "NULL";
  }

  // Keeps the first problem only.
  void Fail(const Node& n, std::string_view key, std::string_view what) const {
    // Later failures are often consequences of the first, such as an empty value returned by Text
    // being refused as an unknown name, so they must not replace it.
    if (error_) return;
    std::string text = fmt::format("line {}: ", n.Line);
    if (!key.empty()) text += fmt::format("{}: ", key);
    text += what;
    error_ = oneLine(text);
  }
  bool Failed() const { return error_.has_value(); }
  const std::optional<std::string>& error() const { return error_; }

  // Calls visit(key, value) for each entry; refuses keys not in known and repeats.
  void Mapping(const Node& raw, std::string_view where, std::initializer_list<std::string_view> known,
               const std::function<void(const std::string&, const Node&)>& visit) const {
    // The value given to visit is not resolved: it may be an alias, which Text, List, Typed and
    // Mapping resolve themselves.
    const Node& n = Resolve(raw);
    // A null section, such as a key with nothing after it, is a mapping without entries, not an
    // error.
    if (IsNull(n)) return;
    if (n.Kind != Node::Kind::kMapping) return Fail(n, where, "expected a mapping");
    std::set<std::string, std::less<>> seen;
    // Children alternate key and value, so i is a key and i + 1 its value. Testing Failed on each
    // round stops the walk after a visit that failed.
    for (size_t i = 0; i + 1 < n.Children.size() && !Failed(); i += 2) {
      const Node& k = Resolve(doc_.At(n.Children[i]));
      if (k.Kind != Node::Kind::kScalar) return Fail(k, where, "a key must be a plain value");
      // The path is the dotted name shown in errors and given to visit, such as
      // "rate_limit.burst"; at the top level it is the key alone.
      const std::string path = where.empty() ? k.Value : fmt::format("{}.{}", where, k.Value);
      // An empty known list accepts any name, as user names and headers need; headers are then
      // checked by checkHeader.
      if (known.size() != 0 && std::find(known.begin(), known.end(), k.Value) == known.end()) {
        return Fail(k, path, "unknown key");
      }
      // Repeats are compared by exact text, so names that differ only in case are two keys.
      if (!seen.insert(k.Value).second) return Fail(k, path, "key given more than once");
      visit(path, doc_.At(n.Children[i + 1]));
    }
  }

  // Any scalar keeps its literal text; null gives the empty text.
  std::string Text(const Node& raw, std::string_view key) const {
    const Node& n = Resolve(raw);
    if (IsNull(n)) return {};
    if (n.Kind != Node::Kind::kScalar) {
      Fail(n, key, "expected a single value, not a list or mapping");
      return {};
    }
    return n.Value;
  }

  std::vector<std::string> List(const Node& raw, std::string_view key) const {
    const Node& n = Resolve(raw);
    std::vector<std::string> out;
    if (IsNull(n)) return out;
    if (n.Kind != Node::Kind::kSequence) {
      Fail(n, key, "expected a list");
      return out;
    }
    // A null item becomes an empty string and keeps its place; for suites and curves the caller
    // then refuses it as unknown.
    for (size_t c : n.Children) out.push_back(Text(doc_.At(c), key));
    return out;
  }

  // Decodes one value through the YAML decoder, for types that need more than literal text. Both
  // Decode and Finish must succeed; otherwise the error quotes the scalar's text, or an empty
  // string for a list or mapping.
  template <class T>
  T Typed(const Node& raw, std::string_view key, std::string_view kind) const {
    const Node& n = Resolve(raw);
    T out{};
    yaml::detail::Decoder d(doc_);
    if (!d.Decode(n, out) || !d.Finish().ok()) {
      Fail(n, key, fmt::format("cannot read {:?} as {}", n.Kind == Node::Kind::kScalar ? n.Value : "", kind));
    }
    return out;
  }

 private:
  // Static, so the reference returned by a failed Resolve stays valid.
  static inline const Node kEmpty{};
  const yaml::Document& doc_;
  // Mutable because the const readers record problems here; it is set at most once.
  mutable std::optional<std::string> error_;
};

// Names match exactly. A null value reads as empty text and is refused, so a version key must
// either be left out or hold a name.
TlsVersion parseVersion(const Reader& r, const Node& n, std::string_view key) {
  const std::string v = r.Text(n, key);
  static const std::array<std::pair<std::string_view, TlsVersion>, 4> kNames = {{
      {"TLS10", TlsVersion::kTls10},
      {"TLS11", TlsVersion::kTls11},
      {"TLS12", TlsVersion::kTls12},
      {"TLS13", TlsVersion::kTls13},
  }};
  for (const auto& [name, version] : kNames) {
    if (v == name) return version;
  }
  r.Fail(n, key, fmt::format("unknown TLS version: {}", v));
  // Only fills the return value; parseDocument discards the configuration once the Reader has
  // failed.
  return TlsVersion::kTls12;
}

// Takes the text already read by the caller, which also keeps it in ClientAuthType for TlsEnabled;
// n serves only to give the error its line. Two spellings lead to kRequireAnyClientCert.
ClientAuth parseClientAuth(const Reader& r, std::string_view v, const Node& n, std::string_view key) {
  if (v.empty() || v == "NoClientCert") return ClientAuth::kNoClientCert;
  if (v == "RequestClientCert") return ClientAuth::kRequestClientCert;
  if (v == "RequireAnyClientCert" || v == "RequireClientCert") return ClientAuth::kRequireAnyClientCert;
  if (v == "VerifyClientCertIfGiven") return ClientAuth::kVerifyClientCertIfGiven;
  if (v == "RequireAndVerifyClientCert") return ClientAuth::kRequireAndVerifyClientCert;
  r.Fail(n, key, fmt::format("invalid ClientAuth: {}", v));
  return ClientAuth::kNoClientCert;
}

// Puts a relative path under dir: "/etc/app/" and "tls.crt" give "/etc/app/tls.crt". An empty path
// stays empty, because joining it would make an unset file key look like one that names the
// directory.
std::string joinPath(std::string_view dir, std::string path) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  std::string out(dir);
  if (out.back() != '/') out += '/';
  return out + path;
}

// Fills t from the section. Keys that are absent leave the fields of t as they were, and rules
// that involve several keys are left to parseDocument.
void parseTls(const Reader& r, const Node& node, std::string_view base_dir, TlsServerConfig& t) {
  r.Mapping(
      node, "tls_server_config",
      {"cert_file", "cert", "key_file", "key", "client_auth_type", "client_ca_file", "client_ca", "client_allowed_sans",
       "min_version", "max_version", "cipher_suites", "prefer_server_cipher_suites", "curve_preferences"},
      [&](const std::string& key, const Node& v) {
        // Taking the part after the last dot works because none of the known names contains one.
        const std::string_view name = std::string_view(key).substr(key.rfind('.') + 1);
        if (name == "cert_file") {
          t.CertFile = joinPath(base_dir, r.Text(v, key));
        } else if (name == "cert") {
          t.Cert = r.Text(v, key);
        } else if (name == "key_file") {
          t.KeyFile = joinPath(base_dir, r.Text(v, key));
        } else if (name == "key") {
          t.Key = r.Text(v, key);
        } else if (name == "client_auth_type") {
          t.ClientAuthType = r.Text(v, key);
          t.ClientAuth = parseClientAuth(r, t.ClientAuthType, r.Resolve(v), key);
        } else if (name == "client_ca_file") {
          t.ClientCaFile = joinPath(base_dir, r.Text(v, key));
        } else if (name == "client_ca") {
          t.ClientCa = r.Text(v, key);
        } else if (name == "client_allowed_sans") {
          // Null and an empty list differ: null means no SAN rule, while "[]" is a rule that no
          // certificate meets, so when client certificates are asked for, every client is turned
          // away.
          if (Reader::IsNull(r.Resolve(v))) {
            t.ClientAllowedSans.reset();
          } else {
            t.ClientAllowedSans = r.List(v, key);
          }
        } else if (name == "min_version") {
          t.MinVersion = parseVersion(r, v, key);
        } else if (name == "max_version") {
          t.MaxVersion = parseVersion(r, v, key);
        } else if (name == "cipher_suites") {
          t.CipherSuites = r.List(v, key);
          // TLS 1.3 names pass as well, since the table lists them, though without an OpenSSL name
          // to select them by.
          for (const auto& c : t.CipherSuites) {
            if (std::none_of(kCipherSuites.begin(), kCipherSuites.end(),
                             [&](const CipherSuite& s) { return s.Iana == c; })) {
              return r.Fail(r.Resolve(v), key, fmt::format("unknown cipher: {}", c));
            }
          }
        } else if (name == "prefer_server_cipher_suites") {
          (void)r.Typed<bool>(v, key, "a boolean");  // checked, and without effect
        } else if (name == "curve_preferences") {
          t.CurvePreferences = r.List(v, key);
          // BuildTlsContext maps any name other than the three P curves to X25519, so a misspelt
          // curve has to be stopped here.
          for (const auto& c : t.CurvePreferences) {
            if (c != "CurveP256" && c != "CurveP384" && c != "CurveP521" && c != "X25519") {
              return r.Fail(r.Resolve(v), key, fmt::format("unknown curve: {}", c));
            }
          }
        }
      });
}

// Only these headers may be set, and two of them only to fixed values.
void checkHeader(const Reader& r, const Node& n, const std::string& key, const std::string& name,
                 const std::string& value) {
  // An empty value list means free text. Names and fixed values are compared case-sensitively, so
  // "x-frame-options" or "DENY" is refused.
  static const std::array<std::pair<std::string_view, std::vector<std::string_view>>, 5> kAllowed = {{
      {"Strict-Transport-Security", {}},
      {"Content-Security-Policy", {}},
      {"X-XSS-Protection", {}},
      {"X-Frame-Options", {"deny", "sameorigin"}},
      {"X-Content-Type-Options", {"nosniff"}},
  }};
  for (const auto& [allowed, values] : kAllowed) {
    if (name != allowed) continue;
    if (values.empty() || std::find(values.begin(), values.end(), value) != values.end()) {
      // A line break would let a value add headers of its own.
      if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
        r.Fail(n, key, fmt::format("invalid value for {}: line breaks are not allowed", name));
      }
      return;
    }
    std::string expected;
    // Quotes the choices and separates them by a space: "deny" "sameorigin".
    for (auto v : values) expected += fmt::format("{}{:?}", expected.empty() ? "" : " ", v);
    return r.Fail(n, key,
                  fmt::format("invalid value for {}. Expected one of: [{}], but got: {:?}", name, expected, value));
  }
  r.Fail(n, key, fmt::format("HTTP header {:?} can not be configured", name));
}

// Works in two passes: the walk checks and stores single values, then the rules between TLS keys
// are applied to the finished result. An empty or null document gives the default WebConfig.
utils::Result<WebConfig> parseDocument(const yaml::Document& doc, std::string_view base_dir) {
  WebConfig c;
  if (doc.Empty()) return c;
  const Reader r(doc);
  const Node& root = r.Resolve(doc.Root());
  if (Reader::IsNull(root)) return c;
  const Node* tls_node = nullptr;
  r.Mapping(root, "", {"tls_server_config", "http_server_config", "basic_auth_users", "rate_limit"},
            [&](const std::string& key, const Node& v) {
              if (key == "tls_server_config") {
                parseTls(r, v, base_dir, c.Tls);
                // Kept so that the errors of the second pass point at the TLS section's line.
                tls_node = &r.Resolve(v);
              } else if (key == "http_server_config") {
                r.Mapping(v, key, {"http2", "headers"}, [&](const std::string& k2, const Node& v2) {
                  if (k2.ends_with(".http2")) {
                    (void)r.Typed<bool>(v2, k2, "a boolean");  // checked, and without effect
                    return;
                  }
                  c.Headers.clear();
                  r.Mapping(v2, k2, {}, [&](const std::string& k3, const Node& v3) {
                    // User-chosen names may contain dots, so the known prefix is cut off by length
                    // instead of searching for the last dot. The same is done for users:
                    // "basic_auth_users.j.doe" gives "j.doe", not "doe".
                    const std::string name = k3.substr(k2.size() + 1);
                    const std::string value = r.Text(v3, k3);
                    checkHeader(r, r.Resolve(v3), k3, name, value);
                    c.Headers.emplace_back(name, value);
                  });
                });
              } else if (key == "basic_auth_users") {
                c.Users.clear();
                r.Mapping(v, key, {}, [&](const std::string& k2, const Node& v2) {
                  const std::string user = k2.substr(key.size() + 1);
                  std::string hash = r.Text(v2, k2);
                  // The error names the user but does not repeat the value, so a plain password
                  // entered by mistake does not end up in the log.
                  if (!IsBcryptHash(hash)) {
                    return r.Fail(r.Resolve(v2), k2,
                                  "not a bcrypt hash (expected $2y$, $2b$ or $2a$, a cost from 04 to 31, "
                                  "and 53 characters of salt and hash)");
                  }
                  // Mapping has already refused repeated names and the map was cleared, so emplace
                  // cannot meet an existing user and silently keep the older hash.
                  c.Users.emplace(user, std::move(hash));
                });
              } else if (key == "rate_limit") {
                r.Mapping(v, key, {"interval", "burst"}, [&](const std::string& k2, const Node& v2) {
                  if (k2.ends_with(".interval")) {
                    c.RateLimitInterval = r.Typed<utils::Duration>(v2, k2, "a duration");
                  } else {
                    c.RateLimitBurst = r.Typed<int64_t>(v2, k2, "an integer");
                  }
                });
              }
            });
  // Has to come before the TLS rules: after a failed walk the fields may be incomplete, and a rule
  // could blame a key that was given.
  if (r.Failed()) return utils::Error(*r.error());

  // Skipped while TLS is off, so a section holding only min_version, for example, is accepted
  // without a certificate.
  if (c.TlsEnabled()) {
    const Node& at = tls_node ? *tls_node : root;
    const auto& t = c.Tls;
    if (t.Cert.empty() && t.CertFile.empty()) {
      r.Fail(at, "tls_server_config", "missing one of cert or cert_file");
    } else if (t.Key.empty() && t.KeyFile.empty()) {
      r.Fail(at, "tls_server_config", "missing one of key or key_file");
    } else if ((!t.ClientCa.empty() || !t.ClientCaFile.empty()) && t.ClientAuth == ClientAuth::kNoClientCert) {
      r.Fail(at, "tls_server_config", "client CA's have been configured without a Client Auth Policy");
    }
  }
  if (r.Failed()) return utils::Error(*r.error());
  return c;
}

// True when the document sets nothing: no document (blanks or comments only), a
// null one, or keys whose every value is null, such as a key written ahead of its
// entries. An empty mapping ("{}") is written on purpose: every default.
bool setsNothing(const yaml::Document& doc) {
  if (doc.Empty()) return true;
  const Reader r(doc);
  const Node& root = r.Resolve(doc.Root());
  if (Reader::IsNull(root)) return true;
  // A root that is a list or plain value also returns false, which leaves it to parseDocument to
  // report that a mapping was expected.
  if (root.Kind != Node::Kind::kMapping || root.Children.empty()) return false;
  // Starts at 1 and steps by 2 to look at values only; one that is not null is enough to make the
  // file count as having settings.
  for (size_t i = 1; i < root.Children.size(); i += 2) {
    if (!Reader::IsNull(r.Resolve(doc.At(root.Children[i])))) return false;
  }
  return true;
}

}  // namespace

// Has no check for empty input: blank content gives the default configuration, as Load does when
// empty_is_error is false.
utils::Result<WebConfig> Parse(std::string_view content, std::string_view base_dir) {
  auto doc = yaml::Parse(content);
  if (!doc) return doc.error();
  return parseDocument(*doc, base_dir);
}

// With empty_is_error, as used for reloads, a file without settings is refused; at start-up it is
// accepted and means the defaults.
utils::Result<WebConfig> Load(const std::string& path, bool empty_is_error) {
  auto content = utils::ReadSettingsFile(path);
  if (!content) return content.error();
  if (empty_is_error && content->empty()) return utils::Error("read " + path + ": file is empty");
  const auto slash = path.rfind('/');
  // The slash is kept so that "/web.yml" gives "/" and not an empty directory. A bare "web.yml"
  // gives an empty one, and joinPath then leaves relative paths as written.
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  auto doc = yaml::Parse(*content);
  // The text may hold an inline key.
  OPENSSL_cleanse(content->data(), content->size());
  // Checked only after the wipe, so the text is cleared on a parse error too.
  if (!doc) return doc.error();
  if (empty_is_error && setsNothing(*doc)) {
    return utils::Error("read " + path + ": file has no settings (\"{}\" means every default)");
  }
  return parseDocument(*doc, dir);
}

}  // namespace mailgauge::webconfig
