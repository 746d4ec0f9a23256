#pragma once
// The deadlines a connection keeps with its client; its own header so that a
// session needs nothing else of the server.

#include <chrono>

#include "pkg/utils/duration.hpp"

namespace mailgauge::web {

// How long the server waits on a client before it drops the connection.
struct ServerTimeouts {
  // A request's head must arrive within this once its first byte is in (a new
  // connection must also start its first request within it); any body as well.
  utils::Duration ReadHeader = std::chrono::seconds(10);
  // A kept-alive connection with no next request is closed after this.
  utils::Duration Idle = std::chrono::seconds(120);
  // A client that takes no byte of its reply for this long is dropped.
  utils::Duration Write = std::chrono::seconds(60);
};

}  // namespace mailgauge::web
