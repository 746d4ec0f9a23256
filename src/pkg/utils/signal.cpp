#include "pkg/utils/signal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "pkg/logger/logger.hpp"

namespace mailgauge::utils {
namespace {

// The handler only writes the signal number into a pipe; the watcher thread reads it.
int g_pipe_write = -1;

extern "C" void onSignal(int signo) {
  const int saved = errno;
  const auto b = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(g_pipe_write, &b, 1);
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

}  // namespace

void HandleSignals(const std::function<void()>& callback) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    logger::Errorf("failed to watch signals: {}", ErrnoText(errno));
    return;
  }
  g_pipe_write = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  unsigned char b = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &b, 1);
  } while (n < 0 && errno == EINTR);

  logger::Infof("service received signal: {}", signalName(b));
  callback();

  // Stop watching: a further signal has its default effect again.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
}

}  // namespace mailgauge::utils
