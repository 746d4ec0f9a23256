#pragma once
// HTTP basic authentication against bcrypt hashes, with a cache of checked
// credentials so that a scrape does not pay a bcrypt run each time.

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace mailgauge::webconfig {

using Users = std::map<std::string, std::string, std::less<>>;

// User and password from an Authorization header value: "Basic " (scheme in any
// letter case), standard base64 with padding, split at the first ':'. Empty when
// the value has another form.
struct Credentials {
  std::string User;
  std::string Password;
};
std::optional<Credentials> ParseBasicAuthorization(std::string_view header_value);

// A bcrypt setting (no hash) at cost, with a random salt; an unknown user is
// checked against it so that it costs what a known user costs.
std::string DummyBcryptSetting(int cost);
// The cost of a bcrypt hash of the checked shape.
int BcryptCost(std::string_view hash);

// How many bcrypt runs an Authenticator makes at once, and how many checks may wait
// for one, for how long.
struct BcryptLimits {
  size_t Workers = 1;
  size_t Queue = 8;
  std::chrono::milliseconds Wait{2000};
  // Client addresses whose recent checks and wrong passwords are remembered; the
  // least suspect is forgotten first.
  size_t Clients = 1024;
};

// Who a "host:port" or "[v6]:port" peer address is for the sharing of password
// checks: the IPv4 address, or the /64 prefix of an IPv6 one (a host is handed a
// whole /64 and can pick any address in it), as "2001:db8:0:1::/64"; an IPv4
// address mapped into IPv6 is the IPv4 address. Anything else as written.
std::string ClientAddress(std::string_view remote_addr);

// Decides requests against a set of users. Thread-safe: the cache and the bcrypt
// runs are under their own locks. At most BcryptLimits::workers bcrypt runs at once,
// which bounds the CPU that a stream of wrong passwords can take; a check beyond
// that waits in a queue of bounded length, for a bounded time, and is kBusy when
// either runs out, so waiting checks never pile up.
//
// The queue is shared by client address: a free run goes to the waiting check whose
// address has asked for the fewest bcrypt checks and had the fewest denials lately
// (a decaying count of both), then to the address with fewer checks ahead of it,
// then to the earliest. A full queue makes room for a better-placed newcomer by
// refusing its worst-placed waiter. So strangers sending wrong passwords, from
// however many connections, fall behind a scraper whose cache entry is gone (after
// a restart or a changed hash) instead of taking every place.
//
// Cache keys are an HMAC-SHA256, under a key made at random for this object, of the
// length-prefixed user, stored hash and password: no password is kept in memory,
// keys cannot be made to collide by moving bytes between the fields, and a changed
// hash simply misses. Denials are cached too, in a half of the cache of their own:
// a stream of wrong passwords never evicts the scraper's granted entry.
class Authenticator {
 public:
  enum class Verdict { kGranted, kDenied, kNeedsBcrypt, kBusy };

  explicit Authenticator(BcryptLimits limits = {});
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Without bcrypt: granted or denied from the header's form and the cache, or
  // kNeedsBcrypt. Cheap; safe on an I/O thread.
  Verdict Lookup(const Users& users, std::string_view dummy, std::string_view authorization);
  // The full check: Lookup, then a bcrypt run when needed (tens of milliseconds
  // or more; run it off the I/O threads). An unknown user is run against dummy and
  // always denied. Never kNeedsBcrypt; kBusy when no bcrypt run could be had in
  // time, or when gone (asked once a run is had) says nobody waits for the answer.
  // client names the sender (ClientAddress) for the sharing of runs; "" is one
  // client like any other.
  Verdict Check(const Users& users, std::string_view dummy, std::string_view authorization,
                const std::function<bool()>& gone = nullptr, std::string_view client = {});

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
  // One check waiting for a run; lives on its checking thread's stack.
  struct Waiter {
    std::string_view Client;
    uint64_t Seq;
    enum class Outcome { kWaiting, kAdmitted, kRefused };
    Outcome Result = Outcome::kWaiting;
  };
  // Lower is served first; see the class comment.
  struct Place {
    double Score;
    size_t Ahead;
    uint64_t Seq;
    auto operator<=>(const Place&) const = default;
  };
  struct Suspicion {
    double Score = 0;  // checks asked and denials; decays by half every kSuspicionHalfLife
    std::chrono::steady_clock::time_point At;
  };
  // All under bcrypt_mu_.
  double suspicionOf(std::string_view client, std::chrono::steady_clock::time_point now) const;
  // One more check asked by client, or one more denial.
  void noteCheck(std::string_view client);
  Place placeOf(const Waiter& w, std::chrono::steady_clock::time_point now) const;
  void admitNext();

  const BcryptLimits limits_;
  std::mutex bcrypt_mu_;  // guards running_, waiters_, seq_ and suspicion_
  std::condition_variable bcrypt_cv_;
  size_t running_ = 0;              // bcrypt runs under way
  std::vector<Waiter*> waiters_;    // checks waiting for one, at most limits_.Queue
  uint64_t seq_ = 0;                // arrival order
  std::map<std::string, Suspicion, std::less<>> suspicion_;  // at most limits_.Clients
};

}  // namespace mailgauge::webconfig
