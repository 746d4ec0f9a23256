#pragma once
// What the web configuration file puts in front of every path: its response
// headers and basic authentication.

#include <memory>

#include "platform/web/router.hpp"
#include "platform/webconfig/source.hpp"

namespace mailgauge::server {

// Sets the file's configured headers before next runs, so next may still replace
// them. Thread-safe: the source guards its own state.
web::Decorator ConfiguredHeaders(std::shared_ptr<webconfig::Source> source);

// Lets a request through to next only with a password the file's users accept.
// Answers a failed check with 401, "WWW-Authenticate: Basic" and the standard
// "Unauthorized" body; a check that found no free password worker in time is
// answered by busy, the same refusal as a request that found no thread, so every
// 503 of a path has one writer and one count. Without users every request
// passes. Thread-safe.
web::Decorator BasicAuth(std::shared_ptr<webconfig::Source> source, web::Handler busy);

// kBlocking for a request whose password still needs a bcrypt run (tens of
// milliseconds or more), which must never run on an I/O thread. Cheap.
web::DispatchHint PasswordCheckDispatch(std::shared_ptr<webconfig::Source> source);

}  // namespace mailgauge::server
