#include "pkg/utils/http.hpp"

#include <gtest/gtest.h>

namespace mailgauge::utils {
namespace {

TEST(ValidateURITest, Table) {
  struct Case {
    const char* name;
    std::string uri;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"http", "http://localhost:8080/metrics", ""},
      {"https with query", "https://example.org/a/b?x=%zz&y", ""},
      {"scheme folded", "HTTP://example.org", ""},
      {"mixed case scheme", "hTTpS://example.org/", ""},
      {"user info", "http://user:p%40ss@host:1/", ""},
      {"IPv6 literal", "http://[::1]:9090/", ""},
      {"IPv6 zone", "http://[fe80::1%25eth0]/", ""},
      {"escapes in path", "http://h/a%20b", ""},
      {"no host", "http://", ""},
      {"other scheme", "ftp://example.org", "unsupported scheme: ftp"},
      {"other scheme folded", "FTP://example.org", "unsupported scheme: ftp"},
      {"host and port read as scheme", "localhost:9090", "unsupported scheme: localhost"},
      {"scheme with digits and signs", "svn+ssh://h", "unsupported scheme: svn+ssh"},
      {"bare path", "/metrics", "unsupported scheme: "},
      {"asterisk", "*", "unsupported scheme: "},
      {"no scheme", "localhost", "invalid URI format: parse \"localhost\": invalid URI for request"},
      {"scheme-relative", "//host/x", "unsupported scheme: "},
      {"leading colon", ":8080", "invalid URI format: parse \":8080\": missing protocol scheme"},
      {"digit first is no scheme", "1http://x", "invalid URI format: parse \"1http://x\": invalid URI for request"},
      {"control character", "http://h/\n",
       "invalid URI format: parse \"http://h/\\n\": invalid control character in URL"},
      {"delete character", "http://h/\x7f",
       "invalid URI format: parse \"http://h/\\x7f\": invalid control character in URL"},
      {"bad port", "http://h:80a/", "invalid URI format: parse \"http://h:80a/\": invalid port \":80a\" after host"},
      {"bad IPv6 port", "http://[::1]x/",
       "invalid URI format: parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"unclosed IPv6", "http://[::1/", "invalid URI format: parse \"http://[::1/\": missing ']' in host"},
      {"space in host", "http://ho st/",
       "invalid URI format: parse \"http://ho st/\": invalid character \" \" in host name"},
      {"bad escape in path", "http://h/%zz", "invalid URI format: parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"cut escape", "http://h/%4", "invalid URI format: parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"low escape in host", "http://h%41/", "invalid URI format: parse \"http://h%41/\": invalid URL escape \"%41\""},
      {"bad user info", "http://us er@h/", "invalid URI format: parse \"http://us er@h/\": invalid userinfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = ValidateURI(c.uri);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().Text();
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace mailgauge::utils
