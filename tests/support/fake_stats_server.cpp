/*
 * Plays scripted replies on a Unix stream socket, with one thread that accepts and one for each
 * connection. The constructor binds and listens before the acceptor starts, so a client can
 * connect as soon as the object exists. Threads block only in waitReady, which also watches the
 * read end of the stop pipe; the destructor closes the write end to wake them and then joins them.
 * What clients sent is collected under mu_, since the connection threads and the test share it.
 */
#include "support/fake_stats_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace mailgauge::testing {
namespace {

// Waits until fd has events or the stop pipe closes; false on stop.
bool waitReady(int fd, short events, int stop_fd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // The stop pipe is looked at first, so a stop wins even when fd is ready too.
    if (r < 0 || p[1].revents != 0) return false;
    // Hang-up and error bits count as ready as well, and the recv or send that follows reports
    // them.
    if (p[0].revents != 0) return true;
  }
}

}  // namespace

FakeStatsServer::FakeStatsServer(std::vector<StatsScript> scripts)
    : path_(dir_.File("stats")), scripts_(std::move(scripts)) {
  // The script index is capped at size() - 1, which would wrap round for an empty list.
  if (scripts_.empty()) scripts_.push_back(StatsScript::CloseAtOnce());
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) std::abort();
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path of exactly the array's size is refused too, to leave room for the closing NUL that the
  // zeroed addr provides.
  if (listen_fd_ < 0 || path_.size() >= sizeof addr.sun_path) std::abort();
  std::memcpy(addr.sun_path, path_.c_str(), path_.size());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 128) != 0) {
    std::abort();
  }
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeStatsServer::~FakeStatsServer() {
  ::close(stop_pipe_[1]);  // every waiter sees the read end hang up
  // The acceptor goes first because it alone changes workers_; after this the vector can be walked
  // without a lock.
  acceptor_.join();
  for (auto& w : workers_) w.thread.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::unlink(path_.c_str());
}

std::vector<std::string> FakeStatsServer::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> FakeStatsServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeStatsServer::acceptLoop() {
  while (waitReady(listen_fd_, POLLIN, stop_pipe_[0])) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    const size_t k = static_cast<size_t>(connections_.fetch_add(1));
    const StatsScript& script = scripts_[std::min(k, scripts_.size() - 1)];
    // Finished workers are joined here, so long runs do not pile up threads.
    std::erase_if(workers_, [](Worker& w) {
      // The flag is the last thing a worker sets, so the join below hardly waits.
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    // Shared, because the Worker entry may move inside the vector while its thread still needs the
    // flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, &script, done] {
                          serve(fd, script);
                          done->store(true);
                        }),
                        done});
  }
}

void FakeStatsServer::serve(int fd, const StatsScript& script) {
  std::string request;
  char buf[4096];
  bool client_closed = false;
  auto lines = [&] { return static_cast<size_t>(std::count(request.begin(), request.end(), '\n')); };
  while (lines() < script.requestLines) {
    if (!waitReady(fd, POLLIN, stop_pipe_[0])) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      client_closed = true;
      break;
    }
    request.append(buf, static_cast<size_t>(n));
  }
  // The full bytes are copied before the request is cut after its first LF, as the two lists
  // record different things.
  std::string received = request;
  if (const size_t lf = request.find('\n'); lf != std::string::npos) request.resize(lf + 1);
  {
    // Recorded before the reply is sent, so a client that has seen a reply will find its request
    // in Requests().
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }

  std::string_view out = script.reply;
  while (!out.empty() && !client_closed) {
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      out.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitReady(fd, POLLOUT, stop_pipe_[0])) break;
    } else {
      break;  // the client went away
    }
  }

  // Kept open until the client closes its side or the server stops.
  while (!script.close && !client_closed && waitReady(fd, POLLIN, stop_pipe_[0])) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    if (n > 0) received.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  received_.push_back(std::move(received));
}

}  // namespace mailgauge::testing
