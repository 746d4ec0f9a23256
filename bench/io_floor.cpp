// The I/O floor of a scrape: an HTTP server that does only the unavoidable part of
// mailgauge's work. Per request it reads the same reply from the same statistics
// socket (up to the closing empty line), then writes the same number of body bytes
// to the client in the same 64 KiB chunks, and closes.
//
//   mg_bench_io_floor PORT SOCKET_PATH BODY_BYTES

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr size_t kChunk = 64 * 1024;

// Sends the whole array however often writev takes only a part, and uses up the caller's entries
// in doing so; they must be filled anew for each call. False means an error or a write of nothing.
bool sendAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = ::writev(fd, iov, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<size_t>(n);
    // Steps over the entries sent in full, then moves the start of the one cut short. With entries
    // of 7, 65536 and 2 bytes and 1000 written, the first is dropped and the second starts 993
    // bytes further on.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

// Reads the whole statistics reply and drops it; false when the exchange failed.
bool readReply(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most one byte less than the array holds is copied, so the zeroed last byte still ends the
  // path.
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  static constexpr char kRequest[] = "EXPORT\tuser\n";
  bool ok = ::send(fd, kRequest, sizeof kRequest - 1, MSG_NOSIGNAL) == sizeof kRequest - 1;
  static thread_local char buf[kChunk];
  // The last two bytes received, kept across reads because the closing empty line may be split: if
  // one read ends in a newline and the next brings a single newline, the pair is still seen.
  char last[2] = {0, 0};
  while (ok) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A peer that closes before the empty line counts as a failure; the end is told by the two
    // newlines, not by the connection closing.
    if (n <= 0) {
      ok = false;
      break;
    }
    if (n >= 2) {
      last[0] = buf[n - 2];
      last[1] = buf[n - 1];
    } else {
      last[0] = last[1];
      last[1] = buf[0];
    }
    if (last[0] == '\n' && last[1] == '\n') break;
  }
  ::close(fd);
  return ok;
}

void serve(int fd, const std::string& socketPath, size_t bodyBytes, const char* fill) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    request.append(buf, static_cast<size_t>(n));
  }
  // The reply is read to its end before a byte goes to the client, so that a failure can still be
  // answered with a 500.
  if (!readReply(socketPath)) {
    static constexpr char kFail[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    (void)!::send(fd, kFail, sizeof kFail - 1, MSG_NOSIGNAL);
    ::close(fd);
    return;
  }
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8; escaping=underscores\r\n"
      "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  iovec first{head.data(), head.size()};
  bool ok = sendAll(fd, &first, 1);
  char crlf[] = "\r\n";
  for (size_t off = 0; ok && off < bodyBytes; off += kChunk) {
    const size_t n = std::min(kChunk, bodyBytes - off);
    char size[32];
    const int sn = std::snprintf(size, sizeof size, "%zx\r\n", n);
    iovec iov[3] = {{size, static_cast<size_t>(sn)}, {const_cast<char*>(fill), n}, {crlf, 2}};
    ok = sendAll(fd, iov, 3);
  }
  char tail[] = "0\r\n\r\n";
  iovec end{tail, 5};
  if (ok) sendAll(fd, &end, 1);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s PORT SOCKET_PATH BODY_BYTES\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string socketPath = argv[2];
  const size_t bodyBytes = std::strtoull(argv[3], nullptr, 10);
  // Exposition-like bytes; their content does not matter to the kernel.
  static char fill[kChunk];
  static constexpr char kLine[] = "dovecot_user_num_cmds{user=\"anna.schmidt42@example.com\"} 1234\n";
  // Leaving out the terminating null lets the line repeat without a gap.
  for (size_t i = 0; i < kChunk; ++i) fill[i] = kLine[i % (sizeof kLine - 1)];

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
    std::perror("bind");
    return 1;
  }
  for (;;) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("accept");
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The thread owns fd and closes it. It is never joined, so what it refers to must outlive it:
    // socketPath lives in main and fill is static.
    std::thread(serve, fd, std::cref(socketPath), bodyBytes, fill).detach();
  }
}
