#pragma once
// The one reply writer of the tests: it keeps what a client would see.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/web/http.hpp"
#include "support/gate.hpp"

namespace mailgauge::testing {

// Keeps the first status (200 when the body comes first), the headers as they
// were when the status went out (as on a real connection, so a header set too
// late is caught) and the body. Write fails, as for a client that went away,
// while fail_writes is set or once refuse_after writes went through.
class RecordingWriter : public web::ResponseWriter {
 public:
  explicit RecordingWriter(size_t refuse_after = SIZE_MAX) : refuse_after_(refuse_after) {}
  web::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = headers_;
  }
  utils::Result<size_t> Write(std::string_view data) override {
    WriteHeader(200);
    if (fail_writes || writes_++ >= refuse_after_) {
      return utils::Error("write tcp 127.0.0.1:9107->127.0.0.1:40000: write: broken pipe");
    }
    body_.append(data);
    return data.size();
  }
  bool ClientGone() const override { return client_gone; }

  bool fail_writes = false;
  bool client_gone = false;
  int Status() const { return status_; }
  const web::Headers& Sent() const { return sent_; }
  const std::string& Body() const { return body_; }
  // Every call of Write, refused ones included.
  size_t Writes() const { return writes_; }

 private:
  const size_t refuse_after_;
  web::Headers headers_;
  web::Headers sent_;
  int status_ = 0;
  std::string body_;
  size_t writes_ = 0;
};

// A client that stops reading: each write waits at the gate.
class StalledWriter : public RecordingWriter {
 public:
  explicit StalledWriter(Gate& gate) : gate_(gate) {}
  utils::Result<size_t> Write(std::string_view data) override {
    gate_.Enter();
    return RecordingWriter::Write(data);
  }

 private:
  Gate& gate_;
};

}  // namespace mailgauge::testing
