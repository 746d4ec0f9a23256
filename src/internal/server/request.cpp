/*
 * Builds a Request around one exchange and writes its rejection; it holds references, so the
 * reader and writer must outlive it.
 */
#include "internal/server/request.hpp"

namespace mailgauge::server {

void Request::Fail(int status) {
  ResponseWriter.Header().Set("Content-Type", "text/html");
  ResponseWriter.WriteHeader(status);
  if (Error) (void)ResponseWriter.Write(Error->Text());
}

Request NewRequest(web::ResponseWriter& w, const web::Request& r, std::vector<HandlerFunc> handlers) {
  return Request{r, w, std::nullopt, std::move(handlers)};
}

}  // namespace mailgauge::server
