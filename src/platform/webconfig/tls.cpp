#include "platform/webconfig/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "pkg/utils/file.hpp"

namespace mailgauge::webconfig {
namespace {

// What the certificate check needs per context; owned by the context's ex-data slot.
struct ClientPolicy {
  bool VerifyChain = false;
  std::optional<std::vector<std::string>> AllowedSans;
};

void freePolicy(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<ClientPolicy*>(ptr); }

int policyIndex() {
  static const int kIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePolicy);
  return kIndex;
}

// The text of the oldest queued OpenSSL error, the queue cleared.
std::string opensslReason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e ? ERR_reason_error_string(e) : nullptr;
  return reason ? reason : "unknown error";
}

utils::Error keyError(std::string_view key, std::string_view what) {
  return utils::Error(fmt::format("tls_server_config.{}: {}", key, what));
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Inline PEM, or the content of the file when the file key is set (the file wins).
utils::Result<std::string> pemOf(const std::string& file, const std::string& inline_pem) {
  if (file.empty()) return inline_pem;
  return utils::ReadSettingsFile(file);
}

// Every PEM certificate in pem, skipping anything else.
std::vector<Cert> readCerts(const std::string& pem) {
  std::vector<Cert> out;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (bio) {
    Cert c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!c) break;
    out.push_back(std::move(c));
  }
  ERR_clear_error();
  return out;
}

int noPassword(char*, int, int, void*) { return 0; }

// The text form of an IP address SAN that allowed-SAN lists are written in: dotted IPv4 (also for IPv4-mapped IPv6),
// compressed IPv6.
std::string ipText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* p = ASN1_STRING_get0_data(ip);
  const int len = ASN1_STRING_length(ip);
  char buf[INET6_ADDRSTRLEN] = {};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (len == 4 || (len == 16 && std::memcmp(p, kMapped, 12) == 0)) {
    inet_ntop(AF_INET, len == 4 ? p : p + 12, buf, sizeof buf);
  } else if (len == 16) {
    inet_ntop(AF_INET6, p, buf, sizeof buf);
  }
  return buf;
}

// Exact, case-sensitive match of one DNS, e-mail, IP or URI SAN of the leaf.
bool hasAllowedSan(X509* leaf, const std::vector<std::string>& allowed) {
  if (!leaf) return false;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    std::string text;
    if (n->type == GEN_DNS || n->type == GEN_EMAIL || n->type == GEN_URI) {
      const ASN1_IA5STRING* s = n->d.ia5;
      text.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    } else if (n->type == GEN_IPADD) {
      text = ipText(n->d.iPAddress);
    } else {
      continue;
    }
    found = !text.empty() && std::find(allowed.begin(), allowed.end(), text) != allowed.end();
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Runs instead of OpenSSL's chain check, so the modes that accept any certificate
// can skip it, and the SAN rule runs after it.
int checkClientCert(X509_STORE_CTX* store, void* arg) {
  const auto* policy = static_cast<const ClientPolicy*>(arg);
  if (policy->VerifyChain && X509_verify_cert(store) <= 0) return 0;
  if (policy->AllowedSans && !hasAllowedSan(X509_STORE_CTX_get0_cert(store), *policy->AllowedSans)) {
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// Offers HTTP/1.1 only: there is no HTTP/2 here, and clients fall back to it.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

int protoVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::kTls10:
      return TLS1_VERSION;
    case TlsVersion::kTls11:
      return TLS1_1_VERSION;
    case TlsVersion::kTls12:
      return TLS1_2_VERSION;
    case TlsVersion::kTls13:
      return TLS1_3_VERSION;
  }
  return TLS1_2_VERSION;
}

utils::Status loadCertAndKey(SSL_CTX* ctx, const TlsServerConfig& tls) {
  const std::string_view cert_key = tls.CertFile.empty() ? "cert" : "cert_file";
  auto cert_pem = pemOf(tls.CertFile, tls.Cert);
  if (!cert_pem) return keyError(cert_key, cert_pem.error().Text());
  auto chain = readCerts(*cert_pem);
  if (chain.empty()) return keyError(cert_key, "no PEM certificate found");
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) return keyError(cert_key, opensslReason());
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) return keyError(cert_key, opensslReason());
  }

  const std::string_view key_key = tls.KeyFile.empty() ? "key" : "key_file";
  auto key_pem = pemOf(tls.KeyFile, tls.Key);
  if (!key_pem) return keyError(key_key, key_pem.error().Text());
  // The key's text is wiped on every way out, once OpenSSL holds the key or failed.
  struct Wipe {
    std::string& Text;
    ~Wipe() { OPENSSL_cleanse(Text.data(), Text.size()); }
  } wipe{*key_pem};
  Bio bio(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr;
  if (!key) {
    ERR_clear_error();
    return keyError(key_key, "no unencrypted PEM private key found");
  }
  const int used = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return keyError(key_key, "private key does not match public key");
  }
  return utils::Ok();
}

utils::Status setClientAuth(SSL_CTX* ctx, const TlsServerConfig& tls) {
  auto policy = std::make_unique<ClientPolicy>();
  policy->AllowedSans = tls.ClientAllowedSans;
  int mode = SSL_VERIFY_NONE;
  switch (tls.ClientAuth) {
    case ClientAuth::kNoClientCert:
      break;
    case ClientAuth::kRequestClientCert:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::kRequireAnyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      policy->VerifyChain = true;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      policy->VerifyChain = true;
      break;
  }
  // Allowed SANs cannot be checked without a certificate: such a client fails the
  // handshake instead of passing unchecked.
  if (mode != SSL_VERIFY_NONE && policy->AllowedSans) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;

  if (!tls.ClientCaFile.empty() || !tls.ClientCa.empty()) {
    const std::string_view ca_key = tls.ClientCaFile.empty() ? "client_ca" : "client_ca_file";
    auto pem = pemOf(tls.ClientCaFile, tls.ClientCa);
    if (!pem) return keyError(ca_key, pem.error().Text());
    // Anything that is not a PEM certificate is skipped; an empty pool trusts nothing.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& ca : readCerts(*pem)) {
      X509_STORE_add_cert(store, ca.get());
      SSL_CTX_add_client_CA(ctx, ca.get());
    }
    ERR_clear_error();
  } else if (policy->VerifyChain) {
    SSL_CTX_set_default_verify_paths(ctx);
  }

  if (mode != SSL_VERIFY_NONE) {
    SSL_CTX_set_verify(ctx, mode, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, checkClientCert, policy.get());
    SSL_CTX_set_ex_data(ctx, policyIndex(), policy.release());
  }
  return utils::Ok();
}

}  // namespace

utils::Result<TlsContext> BuildTlsContext(const TlsServerConfig& tls) {
  ERR_clear_error();
  TlsContext ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return utils::Error("tls: cannot create a context: " + opensslReason());
  SSL_CTX* c = ctx.get();

  SSL_CTX_set_options(
      c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  // TLS 1.3 suites are not configurable and all three stay on; the order is the one
  // of the format's reference server on hardware with AES instructions. AES-128-GCM
  // costs both ends less than OpenSSL's first choice, AES-256-GCM, at the same safety
  // margin for a scrape; a client that puts ChaCha20 first still gets it (above).
  if (SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384") != 1) {
    return utils::Error("tls: cannot set the TLS 1.3 suites: " + opensslReason());
  }

  // The listed TLS 1.2 suites, in the server's order; none listed means every ECDHE
  // suite. A list of TLS 1.3 names only leaves TLS 1.2 without suites.
  std::string ciphers;
  bool tls12_suites = false;
  for (const auto& s : kCipherSuites) {
    if (s.Openssl.empty()) continue;
    if (tls.CipherSuites.empty() ||
        std::find(tls.CipherSuites.begin(), tls.CipherSuites.end(), s.Iana) != tls.CipherSuites.end()) {
      if (!ciphers.empty()) ciphers += ':';
      ciphers += s.Openssl;
      tls12_suites = true;
    }
  }
  int min_version = protoVersion(tls.MinVersion);
  if (!tls12_suites) {
    min_version = TLS1_3_VERSION;
  } else if (SSL_CTX_set_cipher_list(c, ciphers.c_str()) != 1) {
    return keyError("cipher_suites", opensslReason());
  }
  if (SSL_CTX_set_min_proto_version(c, min_version) != 1 ||
      SSL_CTX_set_max_proto_version(c, protoVersion(tls.MaxVersion)) != 1) {
    return utils::Error("tls_server_config: cannot set the TLS versions: " + opensslReason());
  }

  std::string groups;
  for (const auto& curve : tls.CurvePreferences) {
    if (!groups.empty()) groups += ':';
    groups += curve == "CurveP256"   ? "P-256"
              : curve == "CurveP384" ? "P-384"
              : curve == "CurveP521" ? "P-521"
                                     : "X25519";
  }
  if (groups.empty()) groups = "X25519:P-256:P-384:P-521";
  if (SSL_CTX_set1_groups_list(c, groups.c_str()) != 1) return keyError("curve_preferences", opensslReason());

  if (auto st = loadCertAndKey(c, tls); !st) return st.error();
  if (auto st = setClientAuth(c, tls); !st) return st.error();

  static const unsigned char kSessionContext[] = "mailgauge";
  SSL_CTX_set_session_id_context(c, kSessionContext, sizeof kSessionContext - 1);
  SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);
  return ctx;
}

}  // namespace mailgauge::webconfig
