/*
 * Decides whether a basic authentication header is accepted, hashing with bcrypt only when the
 * cache has no answer. Check asks Lookup first, then takes one of the limited runs or queues for
 * it, hashes, stores the result and passes the run on through admitNext. Places in the queue come
 * from a score per client that noteCheck raises and time halves. bcrypt_mu_ covers runs, queue and
 * scores, cache_mu_ the cached results; the two are not held together, and neither is held during
 * hashing.
 */
#include "platform/webconfig/basic_auth.hpp"

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "pkg/utils/ascii.hpp"
#include "pkg/utils/base64.hpp"

namespace mailgauge::webconfig {
namespace {

// How long a check asked, or a wrong password, keeps counting against its sender, by half.
constexpr std::chrono::duration<double> kSuspicionHalfLife{60};

// bcrypt of password with the salt and cost of stored, compared with stored in
// constant time. False for a setting without a hash (the dummy) and on any failure.
bool bcryptMatches(const std::string& password, const std::string& stored) {
  // 32 KiB of scratch: on the heap, not on a coroutine's or worker's stack.
  auto data = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting: crypt reads the prefix, cost and salt from its front.
  const char* out = crypt_rn(password.c_str(), stored.c_str(), data.get(), sizeof(crypt_data));
  if (!out) return false;
  const size_t n = std::strlen(out);
  // The lengths must agree before the comparison, which reads n bytes from both sides. A bare
  // setting has 29 characters and a full bcrypt result 60, so the dummy can't match.
  const bool same = n == stored.size() && CRYPTO_memcmp(out, stored.data(), n) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return same;
}

}  // namespace

std::optional<Credentials> ParseBasicAuthorization(std::string_view v) {
  constexpr std::string_view kPrefix = "Basic ";
  if (v.size() < kPrefix.size() || !utils::EqualFold(v.substr(0, kPrefix.size()), kPrefix)) return std::nullopt;
  auto decoded = utils::DecodeBase64(v.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  // The password may hold colons itself: "u:b:c" gives user "u" and password "b:c".
  Credentials c{decoded->substr(0, colon), decoded->substr(colon + 1)};
  // Both fields are copies by now, so clearing the decoded text leaves them intact.
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return c;
}

std::string DummyBcryptSetting(int cost) {
  char buf[CRYPT_GENSALT_OUTPUT_SIZE] = {};
  // A null source of length 0 makes the library fetch random bytes itself. A cost outside bcrypt's
  // 4 to 31 ends in the throw as well.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, buf, sizeof buf)) {
    // Without random bytes from the system nothing is safe to go on with.
    throw std::runtime_error("crypt_gensalt_rn failed");
  }
  return buf;
}

// Reads the two digits after "$2b$": "$2b$12$" gives 1 * 10 + 2 = 12. The digits are not checked,
// so the caller must pass a well-formed hash; one shorter than 7 characters counts as cost 10.
int BcryptCost(std::string_view hash) {
  if (hash.size() < 7) return 10;
  return (hash[4] - '0') * 10 + (hash[5] - '0');
}

// The leading bytes are enough to pick a bucket, as equality still compares the whole key. memcpy
// avoids a misaligned read.
size_t Authenticator::KeyHash::operator()(const Key& k) const {
  size_t h;
  std::memcpy(&h, k.data(), sizeof h);  // already uniform: an HMAC output
  return h;
}

Authenticator::Authenticator(BcryptLimits limits) : limits_(limits) {
  // Cache keys depend on this secret, so there is no object without it. The seed below only steers
  // which entries get evicted.
  if (RAND_bytes(hmac_key_.data(), static_cast<int>(hmac_key_.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  uint32_t seed = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
  rng_.seed(seed);
}

Authenticator::Key Authenticator::cacheKey(std::string_view user, std::string_view hash,
                                           std::string_view password) const {
  std::vector<unsigned char> msg;
  // 24 is three lengths of 8 bytes. Reserving the full size also prevents a reallocation, which
  // would leave a copy of the password behind that the wipe below doesn't reach.
  msg.reserve(24 + user.size() + hash.size() + password.size());
  for (std::string_view field : {user, hash, password}) {
    const uint64_t n = field.size();
    // Big-endian length before the field: 3 goes in as seven zero bytes and a 3.
    for (int i = 7; i >= 0; --i) msg.push_back(static_cast<unsigned char>(n >> (8 * i)));
    msg.insert(msg.end(), field.begin(), field.end());
  }
  Key k{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), hmac_key_.data(), static_cast<int>(hmac_key_.size()), msg.data(), msg.size(), k.data(), &len);
  OPENSSL_cleanse(msg.data(), msg.size());
  return k;
}

std::optional<bool> Authenticator::cached(const Key& k) const {
  const std::lock_guard lock(cache_mu_);
  if (granted_.contains(k)) return true;
  if (denied_.contains(k)) return false;
  return std::nullopt;
}

void Authenticator::remember(const Key& k, bool granted) {
  const std::lock_guard lock(cache_mu_);
  // A key sits in one set at most, so the latest result replaces an opposite one.
  Entries& entries = granted ? granted_ : denied_;
  (granted ? denied_ : granted_).erase(k);
  // The half is 50 entries; a new key arriving at a full one removes 50 / 10 + 1 = 6, leaving 45
  // after the insert. A key already present evicts nothing.
  constexpr size_t kHalf = kCacheCapacity / 2;
  if (entries.size() >= kHalf && !entries.contains(k)) {
    // Evict about a tenth, at random, so a full cache costs no bookkeeping per hit.
    for (size_t n = kHalf / 10 + 1; n > 0 && !entries.empty(); --n) {
      auto it = entries.begin();
      std::advance(it, std::uniform_int_distribution<size_t>(0, entries.size() - 1)(rng_));
      entries.erase(it);
    }
  }
  entries.insert(k);
}

size_t Authenticator::CacheSize() const {
  const std::lock_guard lock(cache_mu_);
  return granted_.size() + denied_.size();
}

Authenticator::Verdict Authenticator::Lookup(const Users& users, std::string_view dummy,
                                             std::string_view authorization) {
  // With no users configured every request is granted, whatever its header.
  if (users.empty()) return Verdict::kGranted;
  auto creds = ParseBasicAuthorization(authorization);
  // crypt() stops at a NUL, so "right\0anything" would pass as "right".
  if (!creds || creds->Password.find('\0') != std::string::npos) return Verdict::kDenied;
  auto it = users.find(creds->User);
  // An unknown user is keyed with dummy, so repeating the same guess hits the denied entries. That
  // works only while the caller passes the same dummy.
  const std::string_view hash = it == users.end() ? dummy : std::string_view(it->second);
  auto hit = cached(cacheKey(creds->User, hash, creds->Password));
  OPENSSL_cleanse(creds->Password.data(), creds->Password.size());
  if (!hit) return Verdict::kNeedsBcrypt;
  return *hit && it != users.end() ? Verdict::kGranted : Verdict::kDenied;
}

Authenticator::Verdict Authenticator::Check(const Users& users, std::string_view dummy, std::string_view authorization,
                                            const std::function<bool()>& gone, std::string_view client) {
  const Verdict quick = Lookup(users, dummy, authorization);
  if (quick != Verdict::kNeedsBcrypt) return quick;
  // Lookup wiped its own copy of the password, so the header is parsed again.
  auto creds = ParseBasicAuthorization(authorization);
  if (!creds) return Verdict::kDenied;
  auto it = users.find(creds->User);
  const bool known = it != users.end();
  const std::string hash = known ? it->second : std::string(dummy);
  const Key key = cacheKey(creds->User, hash, creds->Password);
  const auto wipe = [&] { OPENSSL_cleanse(creds->Password.data(), creds->Password.size()); };
  {
    std::unique_lock lock(bcrypt_mu_);
    // Counted before any ranking, so the newcomer's place already includes this check.
    noteCheck(client);
    // A free run means nobody is waiting, because release refills runs under this same lock;
    // taking one directly overtakes no waiter.
    if (running_ >= limits_.Workers) {
      Waiter me{client, seq_++};
      if (waiters_.size() >= limits_.Queue) {
        const auto now = std::chrono::steady_clock::now();
        const auto worst = std::max_element(waiters_.begin(), waiters_.end(), [&](const Waiter* a, const Waiter* b) {
          return placeOf(*a, now) < placeOf(*b, now);
        });
        // worst is end() when the queue length is 0. The newcomer must be strictly better, and
        // since its own client's earlier checks have the same score and fewer ahead, it can't
        // displace those.
        if (worst == waiters_.end() || !(placeOf(me, now) < placeOf(**worst, now))) {
          wipe();
          return Verdict::kBusy;
        }
        (*worst)->Result = Waiter::Outcome::kRefused;
        waiters_.erase(worst);
        // All waiters share one condition variable, so each must wake to look at its own Result.
        bcrypt_cv_.notify_all();
      }
      waiters_.push_back(&me);
      const bool decided =
          bcrypt_cv_.wait_for(lock, limits_.Wait, [&] { return me.Result != Waiter::Outcome::kWaiting; });
      // After a timeout the pointer must leave the queue before me goes out of scope; in the other
      // outcomes whoever set Result has already erased it.
      if (!decided) std::erase(waiters_, &me);
      if (me.Result != Waiter::Outcome::kAdmitted) {
        wipe();
        return Verdict::kBusy;
      }
    } else {
      ++running_;  // admitNext counts the runs it hands out itself
    }
  }
  // Gives the run back, and has to be called once on each path after admission. The denial is
  // noted before admitNext so that it already weighs in the choice of the next waiter.
  const auto release = [&](bool denied) {
    const std::lock_guard lock(bcrypt_mu_);
    --running_;
    if (denied) noteCheck(client);
    admitNext();
  };
  // An abandoned check frees its run without hashing, caching or counting a denial.
  if (gone && gone()) {
    release(false);
    wipe();
    return Verdict::kBusy;
  }
  bool granted;
  // Another request may have checked the same credentials while this one waited.
  if (auto hit = cached(key)) {
    granted = *hit;
  } else {
    granted = bcryptMatches(creds->Password, hash) && known;
    remember(key, granted);
  }
  release(!(granted && known));
  wipe();
  return granted && known ? Verdict::kGranted : Verdict::kDenied;
}

double Authenticator::suspicionOf(std::string_view client, std::chrono::steady_clock::time_point now) const {
  const auto it = suspicion_.find(client);
  if (it == suspicion_.end()) return 0;
  const std::chrono::duration<double> age = now - it->second.At;
  // Decay is worked out on reading, so no timer is needed: a score of 4 noted 120 seconds ago
  // counts as 4 * 2^-2 = 1.
  return it->second.Score * std::exp2(-age / kSuspicionHalfLife);
}

void Authenticator::noteCheck(std::string_view client) {
  const auto now = std::chrono::steady_clock::now();
  auto it = suspicion_.find(client);
  if (it == suspicion_.end()) {
    // With a limit of 0 nobody is remembered and every client scores 0; returning here also keeps
    // the eviction below from erasing from an empty map.
    if (limits_.Clients == 0) return;
    if (suspicion_.size() >= limits_.Clients) {
      auto least = suspicion_.begin();
      for (auto c = suspicion_.begin(); c != suspicion_.end(); ++c) {
        if (suspicionOf(c->first, now) < suspicionOf(least->first, now)) least = c;
      }
      suspicion_.erase(least);
    }
    it = suspicion_.emplace(std::string(client), Suspicion{0, now}).first;
  }
  // The old score is decayed before adding 1: 4 from 60 seconds ago becomes 3. Check calls this
  // once on asking and again on a denial, so a wrong password weighs double.
  it->second.Score = suspicionOf(client, now) + 1;
  it->second.At = now;
}

// Also works for a newcomer not yet queued, since it counts by Seq. A client's third waiting check
// has Ahead 2, so clients with equal scores take turns.
Authenticator::Place Authenticator::placeOf(const Waiter& w, std::chrono::steady_clock::time_point now) const {
  size_t ahead = 0;
  for (const Waiter* o : waiters_) {
    if (o->Seq < w.Seq && o->Client == w.Client) ++ahead;
  }
  return Place{suspicionOf(w.Client, now), ahead, w.Seq};
}

void Authenticator::admitNext() {
  // One time for all comparisons keeps the ordering consistent while scores decay.
  const auto now = std::chrono::steady_clock::now();
  bool admitted = false;
  while (running_ < limits_.Workers && !waiters_.empty()) {
    const auto best = std::min_element(waiters_.begin(), waiters_.end(), [&](const Waiter* a, const Waiter* b) {
      return placeOf(*a, now) < placeOf(*b, now);
    });
    (*best)->Result = Waiter::Outcome::kAdmitted;
    waiters_.erase(best);
    // Counted here on the waiter's behalf, so no newcomer can take the run before the waiter
    // wakes.
    ++running_;
    admitted = true;
  }
  if (admitted) bcrypt_cv_.notify_all();
}

std::string ClientAddress(std::string_view remote_addr) {
  std::string_view host = remote_addr;
  // Brackets are removed along with any port. Unbracketed, a single colon marks a port, while
  // several mean a bare IPv6 address that is kept whole.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(1, close - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  if (host.find(':') == std::string_view::npos) return std::string(host);
  // inet_pton accepts no "%zone" suffix.
  const std::string text(host.substr(0, host.find('%')));  // without a zone
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::string(host);
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    char v4[INET_ADDRSTRLEN] = {};
    // A mapped address carries its IPv4 part in the last four of 16 bytes, 12 to 15.
    inet_ntop(AF_INET, &a.s6_addr[12], v4, sizeof v4);
    return v4;
  }
  // Clears the lower 64 bits, so all addresses of one /64 yield the same text and share one score.
  std::memset(&a.s6_addr[8], 0, 8);
  char v6[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &a, v6, sizeof v6);
  return std::string(v6) + "/64";
}

}  // namespace mailgauge::webconfig
