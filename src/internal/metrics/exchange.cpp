#include "internal/metrics/exchange.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/utils/fd.hpp"

namespace mailgauge::metrics {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectAttempts = 3;
constexpr auto kConnectPause = std::chrono::milliseconds(100);

// What ends an exchange's waits besides readiness: its deadline and the process's
// stop. Every wait of the exchange goes through wait().
struct ExchangeWaits {
  Clock::time_point Deadline;
  const utils::StopToken* Stop = nullptr;

  utils::WaitOutcome Wait(int fd, short events) const { return utils::WaitFor(fd, events, Deadline, Stop); }
};

utils::Error canceled(std::string_view what) {
  return utils::Error(fmt::format("{}: operation was canceled", what), utils::ErrorCode::kCanceled);
}

// One connection to the statistics socket; every wait on it ends at the exchange's
// deadline or at the stop. Error texts follow the net errors operators know
// ("read unix @->path: ...").
class SocketSource : public ByteSource {
 public:
  SocketSource(int fd, std::string_view path, ExchangeWaits waits, utils::Duration timeout)
      : fd_(fd), path_(path), waits_(waits), timeout_(timeout) {}

  utils::Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return netError("write", "write: " + utils::ErrnoText(errno));
      if (auto st = waitFor(POLLOUT, "write"); !st) return st.error();
    }
    return utils::Ok();
  }

  utils::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::recv(fd_, buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return netError("read", "read: " + utils::ErrnoText(errno));
      if (auto st = waitFor(POLLIN, "read"); !st) return st.error();
    }
  }

  // The deadline or the stop ended a wait.
  bool WaitFailed() const { return wait_failed_.has_value(); }
  const utils::Error& WaitErr() const { return *wait_failed_; }

 private:
  // Waits until the socket is ready for events (or has an error the next call
  // reports); an error once the deadline has passed or the stop came.
  utils::Status waitFor(short events, std::string_view op) {
    switch (waits_.Wait(fd_, events)) {
      case utils::WaitOutcome::kReady:
        return utils::Ok();
      case utils::WaitOutcome::kTimeout:
        wait_failed_ =
            utils::Error(fmt::format("{} unix @->{}: i/o timeout after {}", op, path_, utils::FormatDuration(timeout_)),
                         utils::ErrorCode::kTimeout);
        return *wait_failed_;
      case utils::WaitOutcome::kStopped:
        break;
    }
    wait_failed_ = canceled(fmt::format("{} unix @->{}", op, path_));
    return *wait_failed_;
  }

  utils::Error netError(std::string_view op, const std::string& reason) const {
    return utils::Error(fmt::format("{} unix @->{}: {}", op, path_, reason));
  }

  int fd_;
  std::string_view path_;
  ExchangeWaits waits_;
  utils::Duration timeout_;
  std::optional<utils::Error> wait_failed_;
};

// One connection attempt; the error names the path and the system's reason.
utils::Result<int> dialUnix(const std::string& path, const ExchangeWaits& waits) {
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
    switch (waits.Wait(fd, POLLOUT)) {
      case utils::WaitOutcome::kReady:
        break;
      case utils::WaitOutcome::kTimeout:
        return fail("connect", ETIMEDOUT);
      case utils::WaitOutcome::kStopped:
        return canceled(fmt::format("dial unix {}: connect", path));
    }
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
  auto deadline = start + limits.Timeout;
  utils::Duration budget = limits.Timeout;
  // A scraper that gives up sooner should see dovecot_up 0, not a timed-out scrape.
  if (limits.ScrapeDeadline && *limits.ScrapeDeadline < deadline) {
    deadline = *limits.ScrapeDeadline;
    budget = std::chrono::floor<std::chrono::milliseconds>(deadline - start);
    if (deadline <= start) {
      return utils::Error("no time left for the exchange within the scrape's timeout", utils::ErrorCode::kTimeout);
    }
  }
  const ExchangeWaits waits{deadline, limits.Stop};
  int fd = -1;
  utils::Error last;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    auto conn = dialUnix(path, waits);
    if (conn.ok()) {
      fd = *conn;
      break;
    }
    last = conn.error();
    if (last.Is(utils::ErrorCode::kCanceled)) break;
    // The pause between attempts stays within the exchange's deadline; a stop cuts it short.
    if (Clock::now() + kConnectPause >= deadline) break;
    if (ExchangeWaits{Clock::now() + kConnectPause, waits.Stop}.Wait(-1, 0) == utils::WaitOutcome::kStopped) break;
  }
  if (fd < 0) return utils::Error::Wrap("failed to connect to socket after 3 attempts: ", last);
  utils::UniqueFd conn(fd);

  SocketSource src(conn.get(), path, waits, budget);
  if (auto st = src.WriteAll(request); !st.ok()) return utils::Error::Wrap("failed to write to socket: ", st.error());
  auto st = read(src);
  // A deadline or a stop hit while reading would otherwise hide behind what the
  // reader made of the cut reply ("failed to extract columns from input").
  if (!st.ok() && src.WaitFailed()) return src.WaitErr();
  return st;
}

}  // namespace mailgauge::metrics
