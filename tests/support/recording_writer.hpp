#pragma once
// A reply writer that keeps what a handler sends: the first status (200 when the
// body comes first), the headers and the body.

#include <string>
#include <string_view>

#include "platform/web/http.hpp"

namespace mailgauge::testing {

class RecordingWriter : public web::ResponseWriter {
 public:
  web::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  utils::Result<size_t> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_ += data;
    return data.size();
  }

  web::Headers header_;
  int status_ = 0;
  std::string body_;
};

}  // namespace mailgauge::testing
