#include "pkg/utils/stdstream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace mailgauge::utils {
namespace {

// Both ends of something a reader may stop reading: [0] is read, [1] written.
struct Channel {
  const char* name;
  std::function<bool(int fds[2])> make;
};

// Fills fd until it takes no more, without leaving it non-blocking.
void fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, 'x');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // A socket may still take a smaller piece.
  while (::write(fd, "x", 1) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

std::string drain(int fd) {
  std::string out;
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::fcntl(fd, F_SETFL, flags);
  return out;
}

// A reader that takes nothing (a stuck log collector, a journal that stopped
// reading) costs the lines, never the writer: each is dropped at once, and the
// count comes with the first line that fits again.
TEST(StandardStream, AFullReaderDropsAndCountsLinesInsteadOfWaiting) {
  const Channel channels[] = {
      {"pipe",
       [](int fds[2]) {
         if (::pipe(fds) != 0) return false;
         ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
         return true;
       }},
      {"stream socket", [](int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0; }},
  };
  for (const auto& c : channels) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_TRUE(c.make(fds));
    StandardStream stream(fds[1], "standard error");
    ASSERT_TRUE(stream.Write("before\n").ok());
    EXPECT_EQ(drain(fds[0]), "before\n");

    fill(fds[1]);
    for (int i = 0; i < 3; ++i) {
      auto s = stream.Write("2026/12/18 04:00:00 scope: user\n");
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Text().substr(0, 6), "write ") << s.error().Text();
    }
    EXPECT_EQ(stream.Dropped(), 3u);

    (void)drain(fds[0]);
    ASSERT_TRUE(stream.Write("again\n").ok());
    ASSERT_TRUE(stream.Write("and on\n").ok());
    EXPECT_EQ(drain(fds[0]), "lines to standard error dropped while it took no more: 3\nagain\nand on\n");
    EXPECT_EQ(stream.Dropped(), 3u);
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

bool isDevNull(int fd) {
  struct stat a {}, b{};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

// What a supervisor or a shell may hand over: any of the three closed.
TEST(OpenStandardDescriptors, OpensEachClosedOneOnDevNullAndLeavesTheOthers) {
  const std::vector<std::vector<int>> closings = {{1, 2}, {0, 2}, {0, 1}, {2}, {0, 1, 2}};
  for (const auto& closed : closings) {
    SCOPED_TRACE(::testing::PrintToString(closed));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child keeps what is left open as a marker: a pipe on each open one.
      int keep[2];
      if (::pipe(keep) != 0) ::_exit(10);
      for (int fd = 0; fd <= 2; ++fd) ::dup2(keep[1], fd);
      for (int fd : closed) ::close(fd);
      OpenStandardDescriptors();
      for (int fd = 0; fd <= 2; ++fd) {
        const bool was_closed = std::find(closed.begin(), closed.end(), fd) != closed.end();
        struct stat st {};
        if (::fstat(fd, &st) != 0) ::_exit(20 + fd);
        if (was_closed != isDevNull(fd)) ::_exit(30 + fd);
      }
      // The next descriptor opened is above them.
      if (::open("/dev/null", O_RDONLY) <= 2) ::_exit(40);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace mailgauge::utils
