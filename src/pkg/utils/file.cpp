#include "pkg/utils/file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "pkg/utils/fd.hpp"

namespace mailgauge::utils {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {
std::string sizeText(size_t n) {
  if (n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n % (1u << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}
}  // namespace

Result<std::string> ReadSettingsFile(const std::string& path, size_t limit) {
  // Non-blocking, so that opening a FIFO does not wait for a writer.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  // A FIFO or socket would make the reader wait for a writer; a device is read
  // within the bound like a file (/dev/null reads as empty, /dev/zero as too large).
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return Error("read " + path + ": not a regular file");
  const Error too_large("read " + path + ": file is larger than " + sizeText(limit));
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) return too_large;
  // The file may grow between the size check and the read: at most limit + 1 bytes.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > limit) return too_large;
      out.resize(std::min(out.size() * 2 + 4096, limit + 1));
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return too_large;
  out.resize(got);
  return out;
}

bool WaitWritable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return (p.revents & POLLOUT) != 0;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace mailgauge::utils
