#pragma once
// One request passing the metrics endpoint's middleware chain.

#include <functional>
#include <optional>
#include <vector>

#include "platform/web/http.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::server {

struct Request;
// One middleware step. A step that rejects the request writes the reply and sets Error.
using HandlerFunc = std::function<void(Request&)>;

// Owned by the thread serving the request; dropped when the reply is done.
struct Request {
  const web::Request& Req;
  web::ResponseWriter& ResponseWriter;
  std::optional<utils::Error> Error;
  std::vector<HandlerFunc> handlers;

  // Rejects the request: Content-Type "text/html", the status, and Error's text as
  // the whole body. Error must be set first.
  void Fail(int status);
};

Request NewRequest(web::ResponseWriter& w, const web::Request& r, std::vector<HandlerFunc> handlers);

}  // namespace mailgauge::server
