#pragma once
// Requests and an in-memory logger output, so handlers can be tested without a
// socket; the reply writer is support/recording_writer.hpp.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/logger/logger.hpp"
#include "platform/web/http.hpp"
#include "support/recording_writer.hpp"

namespace mailgauge::server::fake {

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
