#pragma once
// HTTP basic authentication against bcrypt hashes, with a cache of checked
// credentials so that a scrape does not pay a bcrypt run each time.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>

namespace mailgauge::webconfig {

using Users = std::map<std::string, std::string, std::less<>>;

// User and password from an Authorization header value: "Basic " (scheme in any
// letter case), standard base64 with padding, split at the first ':'. Empty when
// the value has another form.
struct Credentials {
  std::string user;
  std::string password;
};
std::optional<Credentials> ParseBasicAuthorization(std::string_view header_value);

// A bcrypt setting (no hash) at cost, with a random salt; an unknown user is
// checked against it so that it costs what a known user costs.
std::string DummyBcryptSetting(int cost);
// The cost of a bcrypt hash of the checked shape.
int BcryptCost(std::string_view hash);

// Decides requests against a set of users. Thread-safe: the cache and the bcrypt
// runs are under their own locks; one bcrypt runs at a time, which bounds the CPU
// that a stream of wrong passwords can take.
//
// Cache keys are an HMAC-SHA256, under a key made at random for this object, of the
// length-prefixed user, stored hash and password: no password is kept in memory,
// keys cannot be made to collide by moving bytes between the fields, and a changed
// hash simply misses. Denials are cached too, in a half of the cache of their own:
// a stream of wrong passwords never evicts the scraper's granted entry.
class Authenticator {
 public:
  enum class Verdict { kGranted, kDenied, kNeedsBcrypt };

  Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Without bcrypt: granted or denied from the header's form and the cache, or
  // kNeedsBcrypt. Cheap; safe on an I/O thread.
  Verdict Lookup(const Users& users, std::string_view dummy, std::string_view authorization);
  // The full check: Lookup, then a bcrypt run when needed (tens of milliseconds
  // or more; run it off the I/O threads). An unknown user is run against dummy and
  // always denied. Never kNeedsBcrypt.
  Verdict Check(const Users& users, std::string_view dummy, std::string_view authorization);

  size_t CacheSize() const;
  static constexpr size_t kCacheCapacity = 100;

 private:
  using Key = std::array<uint8_t, 32>;
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  Key cacheKey(std::string_view user, std::string_view hash, std::string_view password) const;
  std::optional<bool> cached(const Key& k) const;
  void remember(const Key& k, bool granted);

  std::array<uint8_t, 32> hmac_key_{};
  using Entries = std::unordered_set<Key, KeyHash>;
  mutable std::mutex cache_mu_;  // guards granted_, denied_ and rng_
  Entries granted_;              // at most kCacheCapacity / 2 each
  Entries denied_;
  std::minstd_rand rng_;
  std::mutex bcrypt_mu_;  // one bcrypt run at a time
};

}  // namespace mailgauge::webconfig
