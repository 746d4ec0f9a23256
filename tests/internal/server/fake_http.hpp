#pragma once
// In-memory stand-ins for the HTTP reply writer and the logger output, so handlers
// can be tested without a socket.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/logger/logger.hpp"
#include "platform/web/http.hpp"

namespace mailgauge::server::fake {

// Records what a client would see. Headers are frozen when the status goes out,
// as on a real connection, so a header set too late is caught.
class FakeResponseWriter : public web::ResponseWriter {
 public:
  web::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = headers_;
  }
  utils::Result<size_t> Write(std::string_view data) override {
    WriteHeader(200);
    if (fail_writes) return utils::Error("write tcp 127.0.0.1:9107->127.0.0.1:40000: write: broken pipe");
    body_.append(data);
    return data.size();
  }

  bool ClientGone() const override { return client_gone; }

  bool fail_writes = false;
  bool client_gone = false;
  int Status() const { return status_; }
  const web::Headers& Sent() const { return sent_; }
  const std::string& Body() const { return body_; }

 private:
  web::Headers headers_;
  web::Headers sent_;
  int status_ = 0;
  std::string body_;
};

inline web::Request MakeRequest(std::string method, std::string path, std::string query = "") {
  web::Request r;
  r.Method = std::move(method);
  r.Path = path;
  r.RawPath = path;
  r.RawQuery = query;
  r.Target = query.empty() ? path : path + "?" + query;
  r.Host = "127.0.0.1:9107";
  r.RemoteAddr = "127.0.0.1:40000";
  return r;
}

// Collects log lines; installed as the logger's output at debug level.
class LogCapture : public logger::Writer {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto capture = std::make_shared<LogCapture>();
    logger::Init(capture, "debug");
    return capture;
  }
  utils::Result<size_t> Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_.append(line);
    return line.size();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace mailgauge::server::fake
