#pragma once
// The service's icon at "/favicon.ico".

#include <string_view>

#include "platform/web/http.hpp"

namespace mailgauge::server {

// The icon bytes (a 32x32 ICO built into the program). Immutable; safe to serve
// from any number of threads.
struct Favicon {
  std::string_view Body;

  // Any method, any query: Content-Type "image/x-icon" and the bytes. Write errors
  // are ignored: the client has gone.
  void ServeHTTP(web::ResponseWriter& w, const web::Request& r) const;
};

// The built-in icon.
Favicon NewFavicon();

}  // namespace mailgauge::server
