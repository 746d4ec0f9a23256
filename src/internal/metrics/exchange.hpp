#pragma once
// One deadline-bounded request and reply on a Dovecot Unix socket, whatever the
// protocol: connect, write the request, hand the reply's bytes to a reader.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/metrics/line_reader.hpp"
#include "pkg/utils/duration.hpp"
#include "pkg/utils/error.hpp"
#include "pkg/utils/stop.hpp"

namespace mailgauge::metrics {

// What bounds one exchange: connect, write and read share one deadline, the
// exchange's own timeout or the scraper's deadline when that comes first.
struct ExchangeLimits {
  utils::Duration Timeout;
  std::optional<std::chrono::steady_clock::time_point> ScrapeDeadline;
  const utils::StopToken* Stop = nullptr;  // also ends every wait; null: deadlines only
};

// Reads a reply from the connection's bytes; returns what stopped it.
using ReplyReader = std::function<utils::Status(ByteSource& reply)>;

// The whole exchange on the socket at path: connect (3 attempts, 100 ms after each
// failure, the pause within the deadline), send request, then read. The connection
// is always closed. Errors read as the net errors operators know: "failed to connect
// to socket after 3 attempts: dial unix /x: connect: ...", "failed to write to
// socket: ...", "read unix @->/x: i/o timeout after 5s", "read unix @->/x: operation
// was canceled" (code kCanceled, after a stop); a deadline or a stop hit while
// reading wins over whatever the reader made of the cut reply. Thread-safe: each
// call has its own connection.
utils::Status ExchangeOnSocket(const std::string& path, std::string_view request, const ExchangeLimits& limits,
                               const ReplyReader& read);

}  // namespace mailgauge::metrics
