#pragma once
// The set-up the server tests share: a server on 127.0.0.1 serving on a thread
// of its own until the test ends.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/web/server.hpp"

namespace mailgauge::web {

class ServerFixture : public ::testing::Test {
 protected:
  // Serves server (already configured) and records its port; a server that
  // finds no port fails the test.
  void Serve(std::unique_ptr<HttpServer> server) {
    server_ = std::move(server);
    serving_ = std::async(std::launch::async, [s = server_.get()] { return s->ListenAndServe(); });
    port_ = server_->WaitForPort();
    ASSERT_NE(port_, 0);
  }

  // A graceful stop of 5 s, the serving thread joined and the server destroyed,
  // so no handler outlives the fixture it may use; whatever of this a test did
  // itself is not done again. A fixture whose handlers wait releases them first.
  void TearDown() override {
    using namespace std::chrono_literals;
    if (server_) (void)server_->Shutdown(5s);
    if (serving_.valid()) (void)serving_.get();
    server_.reset();
  }

  std::unique_ptr<HttpServer> server_;
  std::future<utils::Status> serving_;
  uint16_t port_ = 0;
};

}  // namespace mailgauge::web
