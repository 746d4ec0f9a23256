#pragma once
// The health check at "/healthz": "ok" whenever the HTTP server answers at all. It
// looks at neither Dovecot nor the configuration, so it stays cheap and never blocks.

#include <string_view>

#include "platform/web/http.hpp"

namespace mailgauge::server {

// Answers one request for the service called name, whatever its method and query:
// 200, Content-Type "application/json" and {"status":"ok","message":"<name> is
// running normally."} with a line feed, the message escaped as JSON that is safe to
// embed in HTML. A failed write is logged at error with the method and the path.
void ServeHealthz(std::string_view name, web::ResponseWriter& w, const web::Request& r);

}  // namespace mailgauge::server
