// A stand-in for Dovecot's statistics socket serving a large synthetic user reply.
//
//   mg_bench_peer SOCKET_PATH USERS COLUMNS
//   mg_bench_peer SOCKET_PATH USERS matched
//   mg_bench_peer --stats-reader SOCKET_PATH USERS
//
// The first two answer old stats' "EXPORT\tuser" with COLUMNS columns, or with the
// columns the newer statistics also give (kMatchedColumns). --stats-reader is
// Dovecot's stats-reader instead: its VERSION greeting, then a DUMP of the shipped
// user metrics for USERS users (the same series as "matched"), made once per set of
// requested fields. Like Dovecot, the peer keeps each connection open after the
// reply's empty line until the client closes it. Runs until killed.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "reply_gen.hpp"

namespace {

bool sendAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// The stats-reader side: the DUMP replies by requested fields, made on first use.
class Dumps {
 public:
  explicit Dumps(size_t users) : users_(users) {}
  const std::string& For(const std::string& request) {
    std::lock_guard lock(mu_);
    auto it = replies_.find(request);
    if (it == replies_.end()) {
      std::vector<std::string> fields;
      size_t at = request.find('\t');
      while (at != std::string::npos) {
        const size_t next = request.find('\t', at + 1);
        fields.push_back(request.substr(at + 1, next == std::string::npos ? next : next - at - 1));
        at = next;
      }
      it = replies_.emplace(request, mailgauge::bench::MakeStatsDump(users_, fields)).first;
    }
    return it->second;
  }

 private:
  size_t users_;
  std::mutex mu_;  // guards replies_; a reply never changes once made
  std::map<std::string, std::string> replies_;
};

void serveReader(int fd, Dumps& dumps) {
  std::string in;
  char buf[4096];
  bool greeted = false;
  if (sendAll(fd, "VERSION\tstats-reader-server\t2\t0\n")) {
    for (;;) {
      const size_t nl = in.find('\n');
      if (nl == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      const std::string line = in.substr(0, nl);
      in.erase(0, nl + 1);
      if (!greeted) {
        // As Dovecot does: a client that does not say VERSION first is dropped.
        if (!line.starts_with("VERSION\tstats-reader-client\t2\t")) break;
        greeted = true;
      } else if (line == "DUMP" || line.starts_with("DUMP\t")) {
        if (!sendAll(fd, dumps.For(line))) break;
      }
    }
  }
  ::close(fd);
}

void serve(int fd, const std::string& reply) {
  std::string request;
  char buf[256];
  while (request.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buf, static_cast<size_t>(n));
  }
  if (request.substr(0, request.find('\n')) == "EXPORT\tuser") {
    size_t off = 0;
    while (off < reply.size()) {
      const ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH USERS COLUMNS|matched\n       %s --stats-reader SOCKET_PATH USERS\n",
                 argv[0], argv[0]);
    return 2;
  }
  const bool reader = std::string_view(argv[1]) == "--stats-reader";
  const std::string path = reader ? argv[2] : argv[1];
  const size_t users = std::strtoull(reader ? argv[3] : argv[2], nullptr, 10);
  std::string reply;
  if (!reader) {
    reply = std::string_view(argv[3]) == "matched"
                ? mailgauge::bench::MakeUserReplyOf(users, mailgauge::bench::kMatchedColumns)
                : mailgauge::bench::MakeUserReply(users, std::strtoull(argv[3], nullptr, 10));
  }
  Dumps dumps(users);

  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (lfd < 0 || path.size() >= sizeof addr.sun_path) {
    std::perror("socket");
    return 1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  if (::bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
    std::perror("bind");
    return 1;
  }
  if (reader) {
    std::printf("serving stats-reader DUMP of %zu users on %s\n", users, path.c_str());
  } else {
    std::printf("serving %zu reply bytes on %s\n", reply.size(), path.c_str());
  }
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("accept");
      return 1;
    }
    if (reader) {
      std::thread(serveReader, fd, std::ref(dumps)).detach();
    } else {
      std::thread(serve, fd, std::cref(reply)).detach();
    }
  }
}
