/*
 * Checks the health endpoint by calling its handler directly with made-up requests and a recording
 * writer. The reply is a fixed JSON line in which just the service name varies, so the tests cover
 * the request's lack of influence, the escaping of the name, and the log line left when the client
 * cannot be written to.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/server/fake_http.hpp"
#include "internal/server/server.hpp"

namespace mailgauge::server {
namespace {

using fake::MakeRequest;
using mailgauge::testing::RecordingWriter;

constexpr std::string_view kBody = "{\"status\":\"ok\",\"message\":\"mailgauge is running normally.\"}\n";

TEST(HealthzTest, SameAnswerForEveryMethodAndQuery) {
  Server srv("mailgauge", "1.0.0");
  struct Case {
    const char* method;
    const char* query;
  };
  // HEAD gets the same status and headers; leaving out its body is the server's job.
  const Case cases[] = {{"GET", ""},    {"GET", "verbose=1"}, {"POST", ""},        {"PUT", ""},
                        {"DELETE", ""}, {"HEAD", ""},         {"OPTIONS", "x=<y>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " ?" + c.query);
    RecordingWriter w;
    srv.healthzHandler(w, MakeRequest(c.method, "/healthz", c.query));
    EXPECT_EQ(w.Status(), 200);
    EXPECT_EQ(w.Sent().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.Body(), kBody);
  }
}

// The name is the only variable part; it must come out as HTML-safe JSON.
TEST(HealthzTest, NameIsEscapedAsHtmlSafeJson) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the message value as written in the body
  };
  const Case cases[] = {
      {"markup", "<b>a&b</b>", R"(\u003cb\u003ea\u0026b\u003c/b\u003e)"},
      {"quote and backslash", "a\"b\\c", R"(a\"b\\c)"},
      {"controls", std::string("a\nb\tc\x01\x1f", 7), R"(a\nb\tc\u0001\u001f)"},
      {"line separators", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      {"other unicode stays", "m\u00e4il \u2709", "m\u00e4il \u2709"},
      {"invalid utf-8",
       "a\xff"
       "b\xc3",
       R"(a\ufffdb\ufffd)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server srv(c.in, "1.0.0");
    RecordingWriter w;
    srv.healthzHandler(w, MakeRequest("GET", "/healthz"));
    EXPECT_EQ(w.Body(), "{\"status\":\"ok\",\"message\":\"" + c.want + " is running normally.\"}\n");
  }
}

TEST(HealthzTest, FailedWriteIsLoggedWithMethodAndPath) {
  // The capture has to be in place before the request, or the line would go elsewhere.
  auto log = fake::LogCapture::Install();
  Server srv("mailgauge", "1.0.0");
  RecordingWriter w;
  w.fail_writes = true;
  srv.healthzHandler(w, MakeRequest("POST", "/healthz"));

  const std::string text = log->Text();
  const auto at = text.find("Failed to write healthz response to client");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t begin = text.rfind('\n', at) + 1;  // npos + 1 == 0 for the first line
  // Cuts out the one line, so that method and path must stand beside the message and not in some
  // other entry. If no newline follows, the length is huge and substr stops at the end of the
  // text.
  const std::string line = text.substr(begin, text.find('\n', at) - begin);
  EXPECT_NE(line.find("method=POST"), std::string::npos) << line;
  EXPECT_NE(line.find("path=/healthz"), std::string::npos) << line;
}

}  // namespace
}  // namespace mailgauge::server
