/*
 * Drives a Source through edits of web.yml and of the certificate files it names. A test writes
 * settings into a temporary directory, opens a Source on them, then changes files and calls
 * Current(), which is where a change is noticed and either applied or refused. A refused change
 * leaves the previous snapshot in force and adds one line to logged_, while an accepted change
 * that drops a protection goes to a separate warning callback. Changes have to come after the
 * open, because at start-up there are no earlier settings to keep and a bad file is returned as an
 * error.
 */
#include "platform/webconfig/source.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace mailgauge::webconfig {
namespace {

// Both hashes have bcrypt cost 10, which the DummyHash check below relies on: with another cost
// here that expectation has to change too.
constexpr const char* kAlice = "$2y$10$i7tZ2Ve619T3sSyDkuFT/erFSO0K6ATdXaHXddYsf47Fn0ynpzd4y";
constexpr const char* kCarol = "$2y$10$qRTBuFoULoYNA7AQ/F3ck.trZBPyjV64.oA4ZsSBCIWvXuvQlQTuu";

std::string fixture(const std::string& name) { return std::string(MAILGAUGE_TEST_FIXTURES) + "/webconfig/" + name; }

// Needs a snapshot whose Tls is set. The certificate and its name are borrowed from the context,
// so nothing is freed here, and a subject too long for the buffer is cut off rather than overrun.
std::string subjectOf(const Snapshot& s) {
  X509* cert = SSL_CTX_get0_certificate(s.Tls.get());
  char buf[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

class SourceTest : public ::testing::Test {
 protected:
  void write(const std::string& text) { testing::WriteFile(path_, text); }
  // A failed open is recorded as a test failure and gives nullptr, so callers check the pointer
  // with ASSERT_TRUE before using it. The callback writes into the fixture, which outlives the
  // sources because tests hold them as locals.
  std::unique_ptr<Source> open() {
    auto s = Source::Open(path_, [this](const std::string& line) { logged_.push_back(line); });
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(s).value() : nullptr;
  }
  // Copies a matching pair under fixed names next to web.yml, so settings can say tls.crt and
  // tls.key: relative names are resolved against the directory of web.yml. Call it before opening
  // a Source, since it replaces the two files one after the other.
  void useCert(const std::string& name) {
    testing::WriteFile(dir_.File("tls.crt"), testing::ReadFile(fixture(name + ".crt")));
    testing::WriteFile(dir_.File("tls.key"), testing::ReadFile(fixture(name + ".key")));
  }

  testing::TempDir dir_;
  // Has to stay below dir_: members are initialised in declaration order and this one calls
  // dir_.File().
  std::string path_ = dir_.File("web.yml");
  std::vector<std::string> logged_;
};

TEST_F(SourceTest, ReusesTheSnapshotUntilTheFileChanges) {
  write(std::string("basic_auth_users:\n  alice: ") + kAlice + "\n");
  auto src = open();
  ASSERT_TRUE(src);
  auto first = src->Current();
  EXPECT_EQ(src->Current(), first) << "nothing changed: no new read";
  // The first seven characters hold the scheme and the cost. The 10 equals the cost in kAlice, and
  // only that has to agree: the scheme here is 2b, while the user's hash says 2y.
  EXPECT_EQ(first->DummyHash.substr(0, 7), "$2b$10$") << "unknown users cost what the users' hashes cost";

  // This version is exactly as long as the first: alice and carol have five letters each and both
  // hashes have 60 characters. A check of the file size alone would miss the change.
  write(std::string("basic_auth_users:\n  carol: ") + kCarol + "\n");
  auto second = src->Current();
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->Config.Users.contains("carol"));
  EXPECT_FALSE(second->Config.Users.contains("alice"));
  EXPECT_TRUE(logged_.empty());
}

TEST_F(SourceTest, AnInvalidVersionKeepsTheLastGoodAndIsLoggedOncePerChange) {
  write(std::string("basic_auth_users:\n  alice: ") + kAlice + "\n");
  auto src = open();
  ASSERT_TRUE(src);
  auto good = src->Current();

  write("basic_auth_users:\n  alice: doe\n");
  // Three calls see the same bad file but one line is logged, so a refused version has to be
  // remembered and not reported again at each call.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(src->Current(), good);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find("basic_auth_users.alice: not a bcrypt hash"), std::string::npos) << logged_[0];
  EXPECT_NE(logged_[0].find("keeping the last good settings"), std::string::npos);

  // Still not a hash, but different text, so it counts as a new change.
  write("basic_auth_users:\n  alice: doe2\n");
  EXPECT_EQ(src->Current(), good);
  EXPECT_EQ(logged_.size(), 2u) << "a new change is logged again";

  ::unlink(path_.c_str());
  // A missing file is treated like an invalid version: the users stay in force and the loss is
  // logged.
  EXPECT_EQ(src->Current(), good);
  ASSERT_EQ(logged_.size(), 3u);
  EXPECT_NE(logged_[2].find("no such file or directory"), std::string::npos) << logged_[2];

  // Two refused versions and a missing file leave the Source able to recover: the next valid file
  // is applied without a restart.
  write(std::string("basic_auth_users:\n  carol: ") + kCarol + "\n");
  EXPECT_TRUE(src->Current()->Config.Users.contains("carol"));
}

// A blank file, a comment, or a key whose entries are not written yet is a save in
// progress or an empty template: turning basic auth off by it would serve every
// user's series to anyone.
TEST_F(SourceTest, AFileThatSetsNothingKeepsTheLastGoodAndIsLoggedOnce) {
  write(std::string("basic_auth_users:\n  alice: ") + kAlice + "\n");
  auto src = open();
  ASSERT_TRUE(src);
  auto good = src->Current();
  // Blank text, a comment, a document marker, a null, and keys whose values are null. An explicit
  // empty mapping, "{}", is not among them: it is a deliberate setting and does turn basic auth
  // off, as the next test shows. Neighbouring entries differ, so each write is a new change to
  // report.
  const std::vector<std::string> contents = {"\n", "  \n\n   \n", "# users come later\n", "---\n",
                                             "~\n", "basic_auth_users:\n", "basic_auth_users:\nrate_limit: ~\n"};
  for (const auto& text : contents) {
    SCOPED_TRACE(::testing::PrintToString(text));
    // Cleared before the write, so the count below covers this text alone.
    logged_.clear();
    write(text);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(src->Current(), good);
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_NE(logged_[0].find(": file has no settings"), std::string::npos) << logged_[0];
    EXPECT_NE(logged_[0].find("keeping the last good settings"), std::string::npos) << logged_[0];
  }
  write(std::string("basic_auth_users:\n  carol: ") + kCarol + "\n");
  EXPECT_TRUE(src->Current()->Config.Users.contains("carol"));

  // At start-up such a file still means every default.
  write("\n# nothing yet\n");
  auto blank = open();
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->Current()->Config.Users.empty());
}

// A reload that is accepted but drops a protection is applied, and said at warning
// level with what changed.
TEST_F(SourceTest, AReloadThatTurnsAProtectionOffIsAWarning) {
  testing::WriteFile(dir_.File("ca.crt"), testing::ReadFile(fixture("ca.crt")));
  useCert("server");
  const std::string tls = "tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n";
  const std::string users = std::string("basic_auth_users:\n  alice: ") + kAlice + "\n  carol: " + kCarol + "\n";
  // Indented so that it continues the tls_server_config mapping. It must follow directly after tls
  // and come before users, which starts a new top-level key.
  const std::string verify = "  client_ca_file: ca.crt\n  client_auth_type: RequireAndVerifyClientCert\n";
  struct Case {
    std::string name, before, after;
    std::vector<std::string> warned;  // parts of each warning, in order
  };
  // Going from two users to one gives no warning, because a password is still asked for. The
  // certificate case drops two protections at once and expects the warnings in this order, users
  // first. Its later version keeps TLS on, since a reload that turned TLS off would be refused
  // instead of applied.
  const Case cases[] = {
      {"users removed", users, "{}\n", {"basic authentication turned off: basic_auth_users had 2 user(s), now none"}},
      {"users emptied", users, "basic_auth_users: {}\n", {"basic authentication turned off"}},
      {"one user left", users, std::string("basic_auth_users:\n  alice: ") + kAlice + "\n", {}},
      {"client certificates dropped", tls + verify + users, tls + "  client_auth_type: VerifyClientCertIfGiven\n" +
           "  client_ca_file: ca.crt\n",
       {"basic authentication turned off",
        "client certificates no longer required: tls_server_config.client_auth_type VerifyClientCertIfGiven, "
        "was RequireAndVerifyClientCert"}},
      {"users added", "{}\n", users, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.before);
    // Declared before src because the warning callback holds a reference to it.
    std::vector<std::string> warned;
    // Calls Source::Open directly because open() passes no warning callback.
    auto src = Source::Open(path_, [this](const std::string& line) { logged_.push_back(line); },
                            [&](const std::string& line) { warned.push_back(line); });
    ASSERT_TRUE(src.ok()) << src.error().Text();
    auto before = (*src)->Current();
    write(c.after);
    EXPECT_NE((*src)->Current(), before) << "the new version is in force";
    // Further calls without a change must not repeat the warning; the count below would show it.
    for (int i = 0; i < 2; ++i) (void)(*src)->Current();
    // The message is evaluated only on failure, so front() is not called on an empty vector.
    EXPECT_TRUE(logged_.empty()) << logged_.front();
    ASSERT_EQ(warned.size(), c.warned.size());
    for (size_t i = 0; i < warned.size(); ++i) {
      EXPECT_EQ(warned[i].find("web_config_file \"" + path_ + "\": "), 0u) << warned[i];
      EXPECT_NE(warned[i].find(c.warned[i]), std::string::npos) << warned[i];
    }
  }
}

TEST_F(SourceTest, CertificateRotation) {
  useCert("server");
  // web.yml is not written again in this test, so both reloads below come from changes to the
  // files it names.
  write("tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n");
  auto src = open();
  ASSERT_TRUE(src);
  EXPECT_TRUE(src->TlsEnabled());
  auto before = src->Current();
  EXPECT_EQ(subjectOf(*before), "/CN=localhost");

  // The certificate lands first: until its key follows, the old pair stays in force.
  testing::WriteFile(dir_.File("tls.crt"), testing::ReadFile(fixture("rogue.crt")));
  EXPECT_EQ(src->Current(), before);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find("private key does not match public key"), std::string::npos) << logged_[0];

  testing::WriteFile(dir_.File("tls.key"), testing::ReadFile(fixture("rogue.key")));
  auto after = src->Current();
  EXPECT_NE(after, before);
  EXPECT_EQ(subjectOf(*after), "/CN=rogue");
  // Still the one line from the mismatched pair: a successful rotation logs nothing.
  EXPECT_EQ(logged_.size(), 1u);
}

TEST_F(SourceTest, TurningTlsOnOrOffTakesARestart) {
  useCert("server");
  write("tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n");
  auto tls = open();
  ASSERT_TRUE(tls);
  auto good = tls->Current();
  // Valid settings in themselves, as the next open() shows, but refused by a Source that started
  // with TLS.
  write("{}\n");
  EXPECT_EQ(tls->Current(), good);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find("turning TLS off takes a restart"), std::string::npos) << logged_[0];

  auto plain = open();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->TlsEnabled());
  write("tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n");
  EXPECT_FALSE(plain->Current()->Tls);
  // Uses back() because logged_ already holds the line from the first Source.
  EXPECT_NE(logged_.back().find("turning TLS on takes a restart"), std::string::npos) << logged_.back();
}

TEST_F(SourceTest, WhatTakesAFilesPlaceIsReadWithoutBlockingAndWithinABound) {
  // A non-atomic save truncates the file first; a FIFO or /dev/zero in a file's
  // place must neither hang the reader nor fill memory. While serving, each keeps
  // the last good settings and is logged once; at start-up each but the empty file
  // is an error.
  struct Case {
    std::string name;
    bool tls;            // the settings use a key file
    std::string target;  // the file replaced
    std::string how;     // "empty", "fifo", "zero" (a link to /dev/zero), "large"
    std::string want;
  };
  const std::string web = path_, key = dir_.File("tls.key");
  // Messages about web.yml start with the read itself, while those about the key file are preceded
  // by the setting that names it.
  const Case cases[] = {
      {"file truncated to 0 bytes", false, web, "empty", "read " + web + ": file is empty"},
      {"file replaced by a FIFO", false, web, "fifo", "read " + web + ": not a regular file"},
      {"file a link to /dev/zero", false, web, "zero", "read " + web + ": file is larger than 1 MiB"},
      {"file over 1 MiB", false, web, "large", "read " + web + ": file is larger than 1 MiB"},
      {"key a FIFO", true, key, "fifo", "tls_server_config.key_file: read " + key + ": not a regular file"},
      {"key a link to /dev/zero", true, key, "zero",
       "tls_server_config.key_file: read " + key + ": file is larger than 1 MiB"},
  };
  const std::string auth = std::string("basic_auth_users:\n  alice: ") + kAlice + "\n";
  const std::string tls = "tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(web.c_str());
    ::unlink(key.c_str());
    // The previous case may have left a FIFO or a link to /dev/zero at these paths. They are
    // unlinked first so that the writes create regular files.
    useCert("server");
    write(auth + (c.tls ? tls : ""));
    // Runs only after the Source is open. An ASSERT in here leaves just the lambda, not the test.
    auto replace = [&] {
      ::unlink(c.target.c_str());
      if (c.how == "empty") testing::WriteFile(c.target, "");
      // Nobody opens the other end, so an ordinary blocking open for reading would wait forever.
      if (c.how == "fifo") {
        ASSERT_EQ(::mkfifo(c.target.c_str(), 0600), 0);
      }
      // Reading /dev/zero never reaches an end. The expected text is about size and not file type,
      // so it is the limit on bytes read that stops it.
      if (c.how == "zero") {
        ASSERT_EQ(::symlink("/dev/zero", c.target.c_str()), 0);
      }
      // Valid settings followed by 1,048,576 '#' characters, which YAML reads as a comment. The 88
      // bytes of auth put the file over the limit, so size is the sole reason to refuse it.
      if (c.how == "large") testing::WriteFile(c.target, auth + std::string(1u << 20, '#'));
    };
    logged_.clear();
    auto src = open();
    ASSERT_TRUE(src);
    auto good = src->Current();
    replace();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(src->Current(), good);
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_NE(logged_[0].find(c.want + "; keeping the last good settings"), std::string::npos) << logged_[0];

    // A second Source on the same broken file. It gets no log callback, since a start-up failure
    // is returned instead of logged.
    auto started = Source::Open(path_, nullptr);
    if (c.how == "empty") {
      EXPECT_TRUE(started.ok()) << "an empty file at start-up means every default";
    } else {
      ASSERT_FALSE(started.ok());
      EXPECT_NE(started.error().Text().find(c.want), std::string::npos) << started.error().Text();
    }
  }
}

TEST_F(SourceTest, AnInlineKeyIsNotKeptOnceTheContextHoldsIt) {
  std::string cert = testing::ReadFile(fixture("server.crt")), key = testing::ReadFile(fixture("server.key"));
  // Puts four spaces before each line, so "A\nB\n" becomes "    A\n    B\n", as a YAML block
  // scalar needs. Text after the last line break would be dropped, so the PEM has to end with one.
  auto indent = [](std::string pem) {
    std::string out;
    for (size_t at = 0, nl; (nl = pem.find('\n', at)) != std::string::npos; at = nl + 1) {
      out += "    " + pem.substr(at, nl - at + 1);
    }
    return out;
  };
  write("tls_server_config:\n  cert: |\n" + indent(cert) + "  key: |\n" + indent(key));
  auto src = open();
  ASSERT_TRUE(src);
  auto snap = src->Current();
  ASSERT_TRUE(snap->Tls);
  EXPECT_NE(SSL_CTX_get0_privatekey(snap->Tls.get()), nullptr);
  EXPECT_EQ(snap->Config.Tls.Key, "");
  // Also shows that the block scalar gives back the file's bytes, without the added spaces.
  EXPECT_EQ(snap->Config.Tls.Cert, cert) << "only the key is secret";
}

TEST_F(SourceTest, StartUpFailuresAreErrors) {
  write("tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n");
  auto s = Source::Open(path_, nullptr);
  ASSERT_FALSE(s.ok());
  // The certificate was never written. The error shows the full path although the setting is
  // relative.
  EXPECT_NE(s.error().Text().find("tls_server_config.cert_file: open " + dir_.File("tls.crt")), std::string::npos)
      << s.error().Text();
}

}  // namespace
}  // namespace mailgauge::webconfig
