#pragma once
// A reply writer that keeps what a handler sends: the first status (200 when the
// body comes first), the headers and the body.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/web/http.hpp"

namespace mailgauge::testing {

class RecordingWriter : public web::ResponseWriter {
 public:
  // Write fails, as for a client that went away, once refuse_after writes went through.
  explicit RecordingWriter(size_t refuse_after = SIZE_MAX) : refuse_after_(refuse_after) {}
  web::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  utils::Result<size_t> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (++writes_ > refuse_after_) return utils::Error("write: broken pipe");
    body_ += data;
    return data.size();
  }

  web::Headers header_;
  int status_ = 0;
  std::string body_;
  size_t writes_ = 0;  // every call, refused ones included

 private:
  size_t refuse_after_;
};

}  // namespace mailgauge::testing
