#pragma once
// Basic authentication and the configured response headers of the web
// configuration file, in front of every route.

#include <memory>

#include "platform/web/router.hpp"
#include "platform/webconfig/source.hpp"

namespace mailgauge::server {

// Thread-safe: the source guards its own state. Answers a failed check with 401,
// "WWW-Authenticate: Basic" and the standard "Unauthorized" body, and a check that
// found no free password worker in time with 503 "Service Unavailable".
class WebConfigGate final : public web::Gate {
 public:
  explicit WebConfigGate(std::shared_ptr<webconfig::Source> source) : source_(std::move(source)) {}
  web::Dispatch DispatchFor(const web::Request& r) const override;
  bool Pass(web::ResponseWriter& w, const web::Request& r) const override;

 private:
  std::shared_ptr<webconfig::Source> source_;
};

}  // namespace mailgauge::server
