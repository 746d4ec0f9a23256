#include "pkg/utils/stdstream.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "pkg/utils/file.hpp"

namespace mailgauge::utils {
namespace {

// One lock for every standard stream: standard output and error are often the
// same pipe, and two writers that both saw room could both need it.
std::mutex g_mu;

// How long the rest of a line that a reader took in part may wait for room, so
// that the reader does not get half a line followed by the next one. A line that
// finds no room at all is dropped at once.
constexpr std::chrono::milliseconds kFinishLine{250};

// A terminal may report room for fewer bytes than a pipe's atomic write.
constexpr size_t kTerminalChunk = 256;

bool writableNow(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // An error or hang-up is left to the write, which reports it.
  return n > 0;
}

// Writes text on fd, a pipe, terminal or socket, without waiting for room;
// returns 0 or the errno of the failure. nonblocking is a description of fd's own
// pipe or terminal opened non-blocking, or -1: then fd is written only in pieces
// it has room for (poll says so, and a pipe takes up to PIPE_BUF bytes at once
// after that), which wastes the room a pipe's last page still has. fd's own flags
// are left alone, since other processes share them.
int writeWithoutWaiting(int fd, int nonblocking, bool socket, size_t chunk, std::string_view text) {
  size_t done = 0;
  std::chrono::steady_clock::time_point deadline{};
  // The rest of a line the reader took in part may wait a little.
  const auto wait_for_room = [&](int on) {
    if (done == 0) return false;
    if (deadline == std::chrono::steady_clock::time_point{}) deadline = std::chrono::steady_clock::now() + kFinishLine;
    return WaitWritable(on, deadline);
  };
  while (done < text.size()) {
    const std::string_view rest = text.substr(done);
    ssize_t n;
    if (socket) {
      n = ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (nonblocking >= 0) {
      n = ::write(nonblocking, rest.data(), rest.size());
    } else {
      if (!writableNow(fd) && !wait_for_room(fd)) return EAGAIN;
      n = ::write(fd, rest.data(), std::min(rest.size(), chunk));
    }
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if ((err == EAGAIN || err == EWOULDBLOCK) && wait_for_room(socket ? fd : nonblocking)) continue;
      return err;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so the lowest free descriptor is fd itself.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) return;
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

StandardStream::StandardStream(int fd, std::string_view name) : fd_(fd), name_(name) {}

Status StandardStream::Write(std::string_view text) {
  const std::lock_guard lock(g_mu);
  std::string both;
  if (unreported_ > 0) {
    // The count goes in the same write as the line, so it is never shown alone
    // before a line that is then dropped, nor dropped itself.
    both = fmt::format("lines to {} dropped while it took no more: {}\n", name_, unreported_);
    both += text;
    text = both;
  }
  const int err = write(text);
  if (err != 0) {
    ++dropped_;
    ++unreported_;
    return SysError("write",
                    fd_ == STDERR_FILENO   ? "/dev/stderr"
                    : fd_ == STDOUT_FILENO ? "/dev/stdout"
                                           : fmt::format("fd {}", fd_),
                    err);
  }
  unreported_ = 0;
  return Ok();
}

int StandardStream::write(std::string_view text) {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errno;
  if (S_ISSOCK(st.st_mode)) return writeWithoutWaiting(fd_, -1, true, 0, text);
  // Only a pipe or terminal is opened again: opening some other device may have
  // effects of its own.
  const bool terminal = S_ISCHR(st.st_mode) && ::isatty(fd_) == 1;
  if (!S_ISFIFO(st.st_mode) && !terminal) {
    // A regular file or another device never waits on a reader.
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      done += static_cast<size_t>(n);
    }
    return 0;
  }
  // A description of its own, opened non-blocking, for the pipe or terminal fd_
  // names now; made again when fd_ names another. It fails for a pipe whose
  // reader is gone or that belongs to another user; that is not tried again.
  if (!own_tried_ || own_dev_ != st.st_dev || own_ino_ != st.st_ino) {
    if (own_ >= 0) ::close(own_);
    own_tried_ = true;
    own_ = ::open(fmt::format("/proc/self/fd/{}", fd_).c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    own_dev_ = st.st_dev;
    own_ino_ = st.st_ino;
  }
  return writeWithoutWaiting(fd_, own_, false, terminal ? kTerminalChunk : PIPE_BUF, text);
}

uint64_t StandardStream::Dropped() const {
  const std::lock_guard lock(g_mu);
  return dropped_;
}

StandardStream& StandardOutput() {
  static auto* s = new StandardStream(STDOUT_FILENO, "standard output");
  return *s;
}

StandardStream& StandardError() {
  static auto* s = new StandardStream(STDERR_FILENO, "standard error");
  return *s;
}

}  // namespace mailgauge::utils
