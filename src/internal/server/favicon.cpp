/*
 * Hands out a view of the embedded icon bytes and sets the content type before writing them.
 */
#include "internal/server/favicon.hpp"

#include "assets/embedded.hpp"

namespace mailgauge::server {

Favicon NewFavicon() { return Favicon{assets::kFavicon}; }

void Favicon::ServeHTTP(web::ResponseWriter& w, const web::Request& /*r*/) const {
  w.Header().Set("Content-Type", "image/x-icon");
  (void)w.Write(Body);
}

}  // namespace mailgauge::server
