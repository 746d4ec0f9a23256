/*
 * Sends requests through a router with a WebConfigGate in front of its routes and checks both the
 * replies and the thread choice. The fixture registers two routes, and each test then has useFile
 * write a YAML file and load it into a new gate. ServeHTTP fills a fake writer whose status,
 * headers and body are compared, while DispatchFor tells whether a request would run inline or
 * blocking. In the caching test the order of these calls matters, because a served request changes
 * a later dispatch answer.
 */
#include "internal/server/webgate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fake_http.hpp"
#include "platform/web/router.hpp"
#include "support/temp_dir.hpp"

namespace mailgauge::server {
namespace {

constexpr const char* kAliceHash = "$2y$04$g2R.BwMSRTWRBX1YupzUJeb04ULIdr5S1bpBy8VgYnf4BFnriY0bu";  // alice123
constexpr const char* kRight = "Basic YWxpY2U6YWxpY2UxMjM=";
constexpr const char* kWrong = "Basic YWxpY2U6d3Jvbmc=";

class WebGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(router_.Handle("/", [](web::ResponseWriter& w, const web::Request&) { (void)w.Write("home"); }).ok());
    ASSERT_TRUE(router_
                    .Handle(
                        "/metrics",
                        [](web::ResponseWriter& w, const web::Request&) {
                          w.Header().Set("X-Frame-Options", "sameorigin");  // the handler has the last word
                          (void)w.Write("metrics");
                        },
                        web::Dispatch::kBlocking)
                    .ok());
  }
  // A failed ASSERT_TRUE returns from this helper only, so the calling test would run on without
  // the new gate.
  void useFile(const std::string& text) {
    testing::WriteFile(path_, text);
    auto src = webconfig::Source::Open(path_, nullptr);
    ASSERT_TRUE(src.ok()) << src.error().Text();
    router_.SetGate(std::make_shared<WebConfigGate>(std::move(src).value()));
  }
  // A null authorization leaves the header out altogether, which is a different case from a header
  // that holds only "Basic".
  web::Request request(const std::string& target, const char* authorization) {
    auto r = fake::MakeRequest("GET", target);
    if (authorization) r.header.Set("Authorization", authorization);
    return r;
  }

  // Must stay above path_, whose initialiser calls dir_.File: members are initialised in
  // declaration order.
  testing::TempDir dir_;
  std::string path_ = dir_.File("web.yml");
  web::Router router_;
};

TEST_F(WebGateTest, EveryPathAsksAndConfiguredHeadersGoOnEveryReply) {
  useFile(std::string("basic_auth_users:\n  alice: ") + kAliceHash +
          "\nhttp_server_config:\n  headers:\n    X-Frame-Options: deny\n");
  struct Case {
    const char* target;
    const char* authorization;
    int status;
    const char* frame_options;
  };
  // The gate answers before routing does: without credentials "*" and "/nope" get 401, and only
  // with the right ones does "*" reach its 400. An admitted "/metrics" shows sameorigin because
  // its handler replaces the configured deny.
  const Case cases[] = {
      {"/", kRight, 200, "deny"},         {"/metrics", kRight, 200, "sameorigin"},
      {"*", kRight, 400, "deny"},         {"/", kWrong, 401, "deny"},
      {"/metrics", nullptr, 401, "deny"}, {"/nope", nullptr, 401, "deny"},
      {"*", nullptr, 401, "deny"},        {"/", "Basic", 401, "deny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " with " + (c.authorization ? c.authorization : "no header"));
    fake::FakeResponseWriter w;
    auto r = request(c.target, c.authorization);
    router_.ServeHTTP(w, r);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Sent().Get("X-Frame-Options"), c.frame_options);
    if (c.status == 401) {
      EXPECT_EQ(w.Sent().Get("WWW-Authenticate"), "Basic");
      EXPECT_EQ(w.Sent().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Body(), "Unauthorized\n");
    } else {
      EXPECT_FALSE(w.Sent().Has("WWW-Authenticate"));
    }
  }
}

TEST_F(WebGateTest, PasswordChecksLeaveTheIoThreadsUntilCached) {
  useFile(std::string("basic_auth_users:\n  alice: ") + kAliceHash + "\n");
  // Has to be asked before anything is served, while the password is still unchecked and "/"
  // therefore counts as blocking.
  EXPECT_EQ(router_.DispatchFor(request("/", kRight)), web::Dispatch::kBlocking) << "bcrypt ahead";
  EXPECT_EQ(router_.DispatchFor(request("/", nullptr)), web::Dispatch::kInline) << "nothing to check";
  fake::FakeResponseWriter w;
  // This request fills the cache; unless it ends in 200, the cached expectation below proves
  // nothing.
  router_.ServeHTTP(w, request("/", kRight));
  ASSERT_EQ(w.Status(), 200);
  EXPECT_EQ(router_.DispatchFor(request("/", kRight)), web::Dispatch::kInline) << "cached";
  EXPECT_EQ(router_.DispatchFor(request("/metrics", kRight)), web::Dispatch::kBlocking) << "the route's own";
}

TEST_F(WebGateTest, WithoutUsersOnlyHeaders) {
  // With no basic_auth_users section, a request without credentials passes and stays inline.
  useFile("http_server_config:\n  headers:\n    Strict-Transport-Security: max-age=60\n");
  fake::FakeResponseWriter w;
  router_.ServeHTTP(w, request("/", nullptr));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Sent().Get("Strict-Transport-Security"), "max-age=60");
  EXPECT_EQ(router_.DispatchFor(request("/", nullptr)), web::Dispatch::kInline);
}

}  // namespace
}  // namespace mailgauge::server
