/*
 * Checks HTTP Basic authentication against bcrypt password hashes, from parsing the header to
 * limiting how many hash runs go on at once. Headers built by the small helpers go to Lookup,
 * which answers only from what is already known, and to Check, which may run bcrypt and then
 * remembers the verdict. The cache tests therefore depend on the order in which the two are
 * called. The concurrency tests park one check inside its callback, so that the single run stays
 * taken while others queue, and release it through a promise. Timing matters there: short sleeps
 * fix the order of arrival.
 */
#include "platform/webconfig/basic_auth.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/base64.hpp"

namespace mailgauge::webconfig {
namespace {

using Verdict = Authenticator::Verdict;
using namespace std::chrono_literals;

// A real bcrypt hash at the cheapest cost, with the given prefix ("$2y$", "$2b$", "$2a$").
std::string bcrypt(const std::string& password, const std::string& prefix = "$2y$") {
  crypt_data data{};
  std::string h = crypt_rn(password.c_str(), DummyBcryptSetting(4).c_str(), &data, sizeof data);
  // The first four characters are the prefix that came with the setting. Swapping them leaves
  // cost, salt and digest as computed, so one crypt call serves all three spellings.
  return prefix + h.substr(4);
}

// The caller joins user and password itself, so a test can also leave the colon out or put several
// in.
std::string basic(const std::string& user_colon_password) {
  return "Basic " + mailgauge::testing::Base64(user_colon_password);
}

TEST(BasicAuthorization, HeaderForms) {
  struct Case {
    const char* name;
    std::string header;
    bool ok;
    const char* user;
    const char* password;
  };
  // The first colon ends the user name, so "a:b:c" gives user "a" and password "b:c". A missing
  // colon is a refusal, while an empty password is still a valid parse.
  const Case cases[] = {
      {"plain", "Basic YWxpY2U6YWxpY2UxMjM=", true, "alice", "alice123"},
      {"scheme in any case", "bAsIc YWxpY2U6YWxpY2UxMjM=", true, "alice", "alice123"},
      {"colon in password", basic("a:b:c"), true, "a", "b:c"},
      {"empty password", basic("a:"), true, "a", ""},
      {"no colon", basic("alice"), false, "", ""},
      {"other scheme", "Bearer YWxpY2U6YWxpY2UxMjM=", false, "", ""},
      {"two spaces", "Basic  YWxpY2U6YWxpY2UxMjM=", false, "", ""},
      {"missing padding", "Basic YWxpY2U6YWxpY2UxMjM", false, "", ""},
      {"url-safe alphabet", "Basic _-_-", false, "", ""},
      {"data after padding", "Basic YQ==YQ==", false, "", ""},
      {"empty", "", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseBasicAuthorization(c.header);
    // Stops the test on a mismatch, because the lines below dereference the result and an accepted
    // case must have a value.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->User, c.user);
    EXPECT_EQ(got->Password, c.password);
  }
}

TEST(Authenticator, Verdicts) {
  const Users users = {
      {"alice", bcrypt("alice123", "$2y$")}, {"bob", bcrypt("bob123", "$2b$")}, {"carol", bcrypt("carol123", "$2a$")}};
  const std::string dummy = DummyBcryptSetting(4);
  struct Case {
    const char* name;
    std::string header;
    Verdict want;
  };
  // In the NUL case the explicit length of 16 covers 14 characters of "alice:alice123", the NUL
  // and the "x". A C string would end at the NUL and leave just the right password, so the bytes
  // after it have to count against the match.
  const Case cases[] = {
      {"$2y$ right password", basic("alice:alice123"), Verdict::kGranted},
      {"$2b$ right password", basic("bob:bob123"), Verdict::kGranted},
      {"$2a$ right password", basic("carol:carol123"), Verdict::kGranted},
      {"wrong password", basic("alice:alice124"), Verdict::kDenied},
      {"another user's password", basic("alice:bob123"), Verdict::kDenied},
      {"user names are case-sensitive", basic("Alice:alice123"), Verdict::kDenied},
      {"unknown user", basic("mallory:alice123"), Verdict::kDenied},
      {"unknown user with the dummy as password", basic("mallory:" + dummy), Verdict::kDenied},
      {"right password with a NUL and more", basic(std::string("alice:alice123\0x", 16)), Verdict::kDenied},
      {"no credentials", "", Verdict::kDenied},
      {"malformed", "Basic !!!!", Verdict::kDenied},
  };
  Authenticator auth;
  for (int pass = 0; pass < 2; ++pass) {  // the second pass answers from the cache
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pass ? " (cached)" : ""));
      EXPECT_EQ(auth.Check(users, dummy, c.header), c.want);
      // Straight after Check, Lookup must give the final verdict and not kNeedsBcrypt, for wrong
      // passwords as much as for right ones: denials are remembered too.
      EXPECT_EQ(auth.Lookup(users, dummy, c.header), c.want);
    }
  }
  EXPECT_EQ(auth.Lookup({}, dummy, ""), Verdict::kGranted) << "no users: no authentication";
}

TEST(Authenticator, CacheHitsMissesAndBound) {
  Users users = {{"alice", bcrypt("alice123")}};
  const std::string dummy = DummyBcryptSetting(4);
  Authenticator auth;
  // Nothing is cached yet, so even the right password gets kNeedsBcrypt from Lookup. Only the
  // Check that follows can settle it.
  EXPECT_EQ(auth.Lookup(users, dummy, basic("alice:alice123")), Verdict::kNeedsBcrypt);
  EXPECT_EQ(auth.Check(users, dummy, basic("alice:alice123")), Verdict::kGranted);
  EXPECT_EQ(auth.Lookup(users, dummy, basic("alice:alice123")), Verdict::kGranted);

  // A changed hash (new password in the file) misses, so the old password stops working.
  users["alice"] = bcrypt("new-secret");
  // Lookup has to come before Check here. Check stores its denial under the new hash, after which
  // Lookup would answer kDenied and the miss could no longer be seen.
  EXPECT_EQ(auth.Lookup(users, dummy, basic("alice:alice123")), Verdict::kNeedsBcrypt);
  EXPECT_EQ(auth.Check(users, dummy, basic("alice:alice123")), Verdict::kDenied);
  EXPECT_EQ(auth.Check(users, dummy, basic("alice:new-secret")), Verdict::kGranted);

  // Each round uses a different user name, so no round can be answered by an earlier one's entry
  // and every denial competes for room in the cache.
  for (int i = 0; i < 250; ++i) (void)auth.Check(users, dummy, basic("mallory" + std::to_string(i) + ":x"));
  EXPECT_LE(auth.CacheSize(), Authenticator::kCacheCapacity);
  // Wrong passwords fill only their own half: the scraper's entry stays.
  EXPECT_EQ(auth.Lookup(users, dummy, basic("alice:new-secret")), Verdict::kGranted);
}

// Without length prefixes, user "a" with password hash(b)+password(b) would make
// the same key as user b = "a"+hash(a) with its own password, and ride on b's
// cached success.
TEST(Authenticator, ShiftedFieldsDoNotShareAnEntry) {
  // Joined without lengths, b gives "a" + hash_a, then hash_b, then "secret-b". The crafted login
  // gives "a", then hash_a, then hash_b + "secret-b", which is the same run of bytes. Bcrypt
  // hashes contain no colon, so both headers still split where intended.
  const std::string hash_a = bcrypt("secret-a");
  const std::string user_b = "a" + hash_a;
  const std::string hash_b = bcrypt("secret-b");
  const Users users = {{"a", hash_a}, {user_b, hash_b}};
  const std::string dummy = DummyBcryptSetting(4);
  Authenticator auth;
  // The success of b must be in the cache first. Without it the crafted Lookup would miss in any
  // case and prove nothing about the keys.
  ASSERT_EQ(auth.Check(users, dummy, basic(user_b + ":secret-b")), Verdict::kGranted);
  const std::string crafted = "a:" + hash_b + "secret-b";
  EXPECT_EQ(auth.Lookup(users, dummy, basic(crafted)), Verdict::kNeedsBcrypt);
  EXPECT_EQ(auth.Check(users, dummy, basic(crafted)), Verdict::kDenied);
}

TEST(Authenticator, BcryptRunsAreBoundedAndWaitsEnd) {
  // One run at a time, two may wait. The first check holds the run (its gone
  // callback blocks) while the others arrive.
  const Users users = {{"alice", bcrypt("alice123")}};
  const std::string dummy = DummyBcryptSetting(4);
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;
    std::vector<Verdict> want;  // of the checks that arrive while the run is held
  };
  // With a 30s wait the first two checks fill the queue, the third is refused, and the two run
  // after the release and fail on their passwords. With 200ms nobody gets the run in time; the
  // third arrives about when the first gives up, and ends as kBusy whether it finds the queue full
  // or waits in vain.
  const Case cases[] = {
      {"a full queue refuses at once; the waiters run later",
       30s,
       {Verdict::kDenied, Verdict::kDenied, Verdict::kBusy}},
      {"waits end at their deadline", 200ms, {Verdict::kBusy, Verdict::kBusy, Verdict::kBusy}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Authenticator auth({.Workers = 1, .Queue = 2, .Wait = c.wait});
    std::promise<void> held, release;
    auto released = release.get_future().share();
    auto first = std::async(std::launch::async, [&] {
      // This callback runs once the check has its turn. Returning false says the client is still
      // there, so bcrypt goes ahead. A promise can be set only once, so the test relies on the
      // callback being called a single time.
      return auth.Check(users, dummy, basic("alice:wrong"), [&] {
        held.set_value();
        released.wait();
        return false;
      });
    });
    // Without this wait one of the later checks could take the run before the first one does.
    held.get_future().wait();
    std::vector<std::future<Verdict>> later;
    for (int i = 0; i < 3; ++i) {
      // The futures are kept because the destructor of a std::async future blocks until its task
      // ends, which would stall the loop while the run is held. Each check has its own password,
      // so none is answered from another's cached denial.
      later.push_back(std::async(
          std::launch::async, [&, i] { return auth.Check(users, dummy, basic("alice:other" + std::to_string(i))); }));
      std::this_thread::sleep_for(100ms);  // arrive in this order
    }
    // What returns while the run is held returns without it.
    std::vector<Verdict> got(3, Verdict::kNeedsBcrypt);
    for (int i = 0; i < 3; ++i) {
      // Only the expected refusals are collected before the release. Calling get() on a waiter
      // that needs the run would block until its wait ran out and turn its verdict into kBusy.
      if (c.want[i] == Verdict::kBusy) got[i] = later[i].get();
    }
    release.set_value();
    for (int i = 0; i < 3; ++i) {
      if (c.want[i] != Verdict::kBusy) got[i] = later[i].get();
    }
    EXPECT_EQ(first.get(), Verdict::kDenied);
    EXPECT_EQ(got, c.want);
  }
}

// After a restart the scraper's entry is gone and it needs a bcrypt run like a
// stranger sending wrong passwords; the stranger's record puts it behind.
TEST(Authenticator, StrangersWithWrongPasswordsDoNotKeepAScraperOut) {
  const Users users = {{"prom", bcrypt("right")}};
  const std::string dummy = DummyBcryptSetting(4);
  constexpr std::string_view kStranger = "192.0.2.9";
  struct Case {
    const char* name;
    std::string_view scraper;
    Verdict scraper_want;
    Verdict newest_stranger_want;
  };
  // By the time the scraper arrives, two stranger checks fill the queue. From another address it
  // pushes out the newer one and is served before the older. From the stranger's address it shares
  // that record, so it is refused, and the newer waiter keeps its place and is denied on its
  // password.
  const Case cases[] = {
      {"another address: the stranger's newest waiter makes room", "198.51.100.1", Verdict::kGranted,
       Verdict::kBusy},
      {"the stranger's own address: a full queue refuses it", kStranger, Verdict::kBusy, Verdict::kDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Authenticator auth({.Workers = 1, .Queue = 2, .Wait = 10s});
    // These failures finish one by one before anything queues, so the address already has its bad
    // record when the order of service is decided.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(auth.Check(users, dummy, basic("prom:guess" + std::to_string(i)), nullptr, kStranger),
                Verdict::kDenied);
    }
    std::mutex mu;
    std::vector<std::string> order;  // who got the run, in turn
    const auto ran = [&](std::string who) {
      // Captures who by value, since the returned callback outlives this call. The lock is needed
      // because callbacks run on the threads of their checks.
      return [&, who] {
        const std::lock_guard lock(mu);
        order.push_back(who);
        return false;
      };
    };
    std::promise<void> held, release;
    auto released = release.get_future().share();
    auto first = std::async(std::launch::async, [&] {
      return auth.Check(
          users, dummy, basic("prom:wrong"),
          [&] {
            held.set_value();
            released.wait();
            return false;
          },
          kStranger);
    });
    held.get_future().wait();
    auto check = [&](std::string who, std::string password, std::string_view client) {
      // Copies its arguments because the task is still running after check returns.
      auto f = std::async(std::launch::async, [&, who, password, client] {
        return auth.Check(users, dummy, basic("prom:" + password), ran(who), client);
      });
      std::this_thread::sleep_for(100ms);  // arrive in this order
      return f;
    };
    auto older = check("older stranger", "wrong-a", kStranger);
    auto newest = check("newest stranger", "wrong-b", kStranger);
    auto scraper = check("scraper", "right", c.scraper);
    // Refusals come while the run is still held.
    if (c.scraper_want == Verdict::kBusy) {
      EXPECT_EQ(scraper.get(), Verdict::kBusy);
    }
    if (c.newest_stranger_want == Verdict::kBusy) {
      EXPECT_EQ(newest.get(), Verdict::kBusy);
    }
    release.set_value();
    EXPECT_EQ(first.get(), Verdict::kDenied);
    EXPECT_EQ(older.get(), Verdict::kDenied);
    if (c.scraper_want != Verdict::kBusy) {
      EXPECT_EQ(scraper.get(), c.scraper_want);
      const std::lock_guard lock(mu);
      // Both waiters have finished by now, so the first entry shows who was served first. The
      // empty test keeps front() off an empty vector.
      EXPECT_EQ(order.empty() ? "" : order.front(), "scraper") << "served before the stranger's older waiter";
    }
    if (c.newest_stranger_want != Verdict::kBusy) {
      EXPECT_EQ(newest.get(), c.newest_stranger_want);
    }
  }
}

TEST(ClientAddress, PeerForms) {
  // An IPv6 peer is reduced to its /64, so hosts within one such network count as one client;
  // port, brackets and zone name are dropped. An IPv4 address in mapped form comes out as plain
  // IPv4, as a /64 would lump all mapped addresses together.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"127.0.0.1:40000", "127.0.0.1"},
      {"[2001:db8:0:1:aaaa:bbbb:cccc:dddd]:9107", "2001:db8:0:1::/64"},
      {"[2001:db8:0:1::2]:9107", "2001:db8:0:1::/64"},
      {"[::1]:9107", "::/64"},
      {"[::ffff:192.0.2.7]:80", "192.0.2.7"},
      {"[fe80::1%eth0]:1", "fe80::/64"},
      {"", ""}};
  for (const auto& [peer, want] : cases) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(ClientAddress(peer), want);
  }
}

TEST(Authenticator, NoBcryptRunForAClientThatHasGone) {
  const Users users = {{"alice", bcrypt("alice123")}};
  Authenticator auth;
  // The password is right, so kBusy can only come from the callback reporting that the client has
  // gone.
  EXPECT_EQ(auth.Check(users, DummyBcryptSetting(4), basic("alice:alice123"), [] { return true; }), Verdict::kBusy);
  EXPECT_EQ(auth.CacheSize(), 0u) << "nothing was checked";
}

TEST(BcryptSettings, DummyTakesTheGivenCost) {
  // 4 and 31 are the ends of bcrypt's cost range. The cost is always two digits, 4 being "04", so
  // the length stays 29: a 4-character prefix, 2 digits, a "$" and 22 characters of salt. No hash
  // is computed here, so 31 costs nothing.
  for (int cost : {4, 10, 12, 31}) {
    SCOPED_TRACE(cost);
    const std::string s = DummyBcryptSetting(cost);
    EXPECT_EQ(s.size(), 29u) << s;
    EXPECT_EQ(BcryptCost(s), cost);
  }
}

}  // namespace
}  // namespace mailgauge::webconfig
