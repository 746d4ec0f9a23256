// A stand-in for Dovecot's statistics socket serving a large synthetic user reply.
//
//   mg_bench_peer SOCKET_PATH USERS COLUMNS
//
// The reply is generated once. Like Dovecot, the peer keeps each connection open
// after the reply's empty line until the client closes it. Runs until killed.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "reply_gen.hpp"

namespace {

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
    std::fprintf(stderr, "usage: %s SOCKET_PATH USERS COLUMNS\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const std::string reply =
      mailgauge::bench::MakeUserReply(std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10));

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
  std::printf("serving %zu reply bytes on %s\n", reply.size(), path.c_str());
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("accept");
      return 1;
    }
    std::thread(serve, fd, std::cref(reply)).detach();
  }
}
