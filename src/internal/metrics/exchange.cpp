#include "internal/metrics/exchange.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "pkg/utils/fd.hpp"

namespace mailgauge::metrics {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectAttempts = 3;
constexpr auto kConnectPause = std::chrono::milliseconds(100);

// Milliseconds left until deadline, rounded up so that poll never wakes too early.
int msLeft(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// One connection to the statistics socket; every wait on it ends at the exchange's
// deadline. Error texts follow the net errors operators know ("read unix @->path: ...").
class SocketSource : public ByteSource {
 public:
  SocketSource(int fd, std::string_view path, Clock::time_point deadline, utils::Duration timeout)
      : fd_(fd), path_(path), deadline_(deadline), timeout_(timeout) {}

  utils::Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return netError("write", "write: " + utils::ErrnoText(errno));
      if (!waitFor(POLLOUT)) return timeoutError("write");
    }
    return utils::Ok();
  }

  utils::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return netError("read", "read: " + utils::ErrnoText(errno));
      if (!waitFor(POLLIN)) return timeoutError("read");
    }
  }

  bool TimedOut() const { return timed_out_.has_value(); }
  const utils::Error& TimeoutErr() const { return *timed_out_; }

 private:
  // Waits until the socket is ready for events; false once the deadline has passed.
  bool waitFor(short events) {
    for (;;) {
      const int ms = msLeft(deadline_);
      if (ms == 0) return false;
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, ms);
      if (r > 0) return true;  // ready, or an error the next call reports
      if (r < 0 && errno != EINTR) return true;
    }
  }

  utils::Error netError(std::string_view op, const std::string& reason) const {
    return utils::Error(fmt::format("{} unix @->{}: {}", op, path_, reason));
  }

  utils::Error timeoutError(std::string_view op) {
    timed_out_ =
        utils::Error(fmt::format("{} unix @->{}: i/o timeout after {}", op, path_, utils::FormatDuration(timeout_)),
                     utils::ErrorCode::kTimeout);
    return *timed_out_;
  }

  int fd_;
  std::string_view path_;
  Clock::time_point deadline_;
  utils::Duration timeout_;
  std::optional<utils::Error> timed_out_;
};

// One connection attempt; the error names the path and the system's reason.
utils::Result<int> dialUnix(const std::string& path, Clock::time_point deadline) {
  auto fail = [&](std::string_view step, int err) {
    return utils::Error(fmt::format("dial unix {}: {}: {}", path, step, utils::ErrnoText(err)));
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return fail("connect", EINVAL);
  path.copy(addr.sun_path, path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket", errno);
  utils::UniqueFd guard(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return fail("connect", errno);
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, msLeft(deadline));
    } while (r < 0 && errno == EINTR);
    if (r == 0) return fail("connect", ETIMEDOUT);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return fail("connect", soerr);
  }
  return guard.release();
}

}  // namespace

utils::Status ExchangeOnSocket(const std::string& path, std::string_view request, const ExchangeLimits& limits,
                               const ReplyReader& read) {
  const auto start = Clock::now();
  auto deadline = start + limits.timeout;
  utils::Duration budget = limits.timeout;
  // A scraper that gives up sooner should see dovecot_up 0, not a timed-out scrape.
  if (limits.scrapeDeadline && *limits.scrapeDeadline < deadline) {
    deadline = *limits.scrapeDeadline;
    budget = std::chrono::floor<std::chrono::milliseconds>(deadline - start);
    if (deadline <= start) {
      return utils::Error("no time left for the exchange within the scrape's timeout", utils::ErrorCode::kTimeout);
    }
  }
  int fd = -1;
  utils::Error last;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    auto conn = dialUnix(path, deadline);
    if (conn.ok()) {
      fd = *conn;
      break;
    }
    last = conn.error();
    // The pause between attempts stays within the exchange's deadline.
    if (Clock::now() + kConnectPause >= deadline) break;
    std::this_thread::sleep_for(kConnectPause);
  }
  if (fd < 0) return utils::Error::Wrap("failed to connect to socket after 3 attempts: ", last);
  utils::UniqueFd conn(fd);

  SocketSource src(conn.get(), path, deadline, budget);
  if (auto st = src.WriteAll(request); !st.ok()) return utils::Error::Wrap("failed to write to socket: ", st.error());
  auto st = read(src);
  // A deadline hit while reading would otherwise hide behind what the reader made
  // of the cut reply ("failed to extract columns from input").
  if (!st.ok() && src.TimedOut()) return src.TimeoutErr();
  return st;
}

}  // namespace mailgauge::metrics
