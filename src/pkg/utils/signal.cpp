#include "pkg/utils/signal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace mailgauge::utils {
namespace {

// The handler only writes the signal number into a pipe; the watcher reads it. A
// zero byte asks the watcher to return. Set once, before the handler is installed.
int g_pipe_read = -1;
std::atomic<int> g_pipe_write{-1};
std::once_flag g_caught;

extern "C" void OnSignal(int signo) {
  const int saved = errno;
  const auto b = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(g_pipe_write.load(), &b, 1);
  errno = saved;
}

const char* signalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

Status install() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error("failed to watch signals: " + ErrnoText(errno));
  // Never on a standard descriptor, where an ordinary write to standard output or
  // error would read as a signal.
  for (int& fd : fds) {
    if (fd > STDERR_FILENO) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
      Error e("failed to watch signals: " + ErrnoText(errno));
      ::close(fds[0]);
      ::close(fds[1]);
      return e;
    }
    ::close(fd);
    fd = moved;
  }
  // A flood of signals must never block the handler.
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  g_pipe_read = fds[0];
  g_pipe_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return Ok();
}

}  // namespace

Status CatchStopSignals() {
  Status st;
  std::call_once(g_caught, [&] {
    ::signal(SIGPIPE, SIG_IGN);
    st = install();
  });
  return st;
}

Status HandleSignals(const std::function<void(std::string_view signal)>& callback) {
  Status st;
  std::call_once(g_caught, [&] { st = install(); });
  if (g_pipe_read < 0) return st;

  unsigned char b = 0;
  ssize_t n;
  do {
    n = ::read(g_pipe_read, &b, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && b == 0) return Ok();

  callback(signalName(b));

  // Stop watching: a further signal has its default effect again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  return Ok();
}

void StopWatchingSignals() {
  const int fd = g_pipe_write.load();
  if (fd < 0) return;
  const unsigned char b = 0;
  [[maybe_unused]] auto n = ::write(fd, &b, 1);
}

}  // namespace mailgauge::utils
