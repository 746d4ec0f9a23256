#include "platform/webconfig/source.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace mailgauge::webconfig {
namespace {

constexpr const char* kAlice = "$2y$10$i7tZ2Ve619T3sSyDkuFT/erFSO0K6ATdXaHXddYsf47Fn0ynpzd4y";
constexpr const char* kCarol = "$2y$10$qRTBuFoULoYNA7AQ/F3ck.trZBPyjV64.oA4ZsSBCIWvXuvQlQTuu";

std::string fixture(const std::string& name) { return std::string(MAILGAUGE_TEST_FIXTURES) + "/webconfig/" + name; }

std::string subjectOf(const Snapshot& s) {
  X509* cert = SSL_CTX_get0_certificate(s.tls.get());
  char buf[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
  return buf;
}

class SourceTest : public ::testing::Test {
 protected:
  void write(const std::string& text) { testing::WriteFile(path_, text); }
  std::unique_ptr<Source> open() {
    auto s = Source::Open(path_, [this](const std::string& line) { logged_.push_back(line); });
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(s).value() : nullptr;
  }
  void useCert(const std::string& name) {
    testing::WriteFile(dir_.File("tls.crt"), testing::ReadFile(fixture(name + ".crt")));
    testing::WriteFile(dir_.File("tls.key"), testing::ReadFile(fixture(name + ".key")));
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("web.yml");
  std::vector<std::string> logged_;
};

TEST_F(SourceTest, ReusesTheSnapshotUntilTheFileChanges) {
  write(std::string("basic_auth_users:\n  alice: ") + kAlice + "\n");
  auto src = open();
  ASSERT_TRUE(src);
  auto first = src->Current();
  EXPECT_EQ(src->Current(), first) << "nothing changed: no new read";
  EXPECT_EQ(first->dummy_hash.substr(0, 7), "$2b$10$") << "unknown users cost what the users' hashes cost";

  write(std::string("basic_auth_users:\n  carol: ") + kCarol + "\n");
  auto second = src->Current();
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->config.users.contains("carol"));
  EXPECT_FALSE(second->config.users.contains("alice"));
  EXPECT_TRUE(logged_.empty());
}

TEST_F(SourceTest, AnInvalidVersionKeepsTheLastGoodAndIsLoggedOncePerChange) {
  write(std::string("basic_auth_users:\n  alice: ") + kAlice + "\n");
  auto src = open();
  ASSERT_TRUE(src);
  auto good = src->Current();

  write("basic_auth_users:\n  alice: doe\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(src->Current(), good);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find("basic_auth_users.alice: not a bcrypt hash"), std::string::npos) << logged_[0];
  EXPECT_NE(logged_[0].find("keeping the last good settings"), std::string::npos);

  write("basic_auth_users:\n  alice: doe2\n");
  EXPECT_EQ(src->Current(), good);
  EXPECT_EQ(logged_.size(), 2u) << "a new change is logged again";

  ::unlink(path_.c_str());
  EXPECT_EQ(src->Current(), good);
  ASSERT_EQ(logged_.size(), 3u);
  EXPECT_NE(logged_[2].find("no such file or directory"), std::string::npos) << logged_[2];

  write(std::string("basic_auth_users:\n  carol: ") + kCarol + "\n");
  EXPECT_TRUE(src->Current()->config.users.contains("carol"));
}

TEST_F(SourceTest, CertificateRotation) {
  useCert("server");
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
  EXPECT_EQ(logged_.size(), 1u);
}

TEST_F(SourceTest, TurningTlsOnOrOffTakesARestart) {
  useCert("server");
  write("tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n");
  auto tls = open();
  ASSERT_TRUE(tls);
  auto good = tls->Current();
  write("{}\n");
  EXPECT_EQ(tls->Current(), good);
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find("turning TLS off takes a restart"), std::string::npos) << logged_[0];

  auto plain = open();
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->TlsEnabled());
  write("tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n");
  EXPECT_FALSE(plain->Current()->tls);
  EXPECT_NE(logged_.back().find("turning TLS on takes a restart"), std::string::npos) << logged_.back();
}

TEST_F(SourceTest, StartUpFailuresAreErrors) {
  write("tls_server_config:\n  cert_file: tls.crt\n  key_file: tls.key\n");
  auto s = Source::Open(path_, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Text().find("tls_server_config.cert_file: open " + dir_.File("tls.crt")), std::string::npos)
      << s.error().Text();
}

}  // namespace
}  // namespace mailgauge::webconfig
