#include "pkg/logger/filerotator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/utils/file.hpp"

namespace mailgauge::logger {
namespace {

// Files in a set, the live one included: the live file and backups .1 to .4.
constexpr int kKeepFiles = 5;

std::string parentDir(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p with mode 0755 (before the umask).
utils::Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return utils::Ok();
    return utils::SysError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = parentDir(dir);
  if (parent != dir && parent != ".") {
    if (auto s = mkdirAll(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return utils::SysError("mkdir", dir, errno);
  return utils::Ok();
}

Time modTime(const struct stat& st) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

FileRotator::FileRotator(std::string path, int64_t maxSize, utils::Duration maxAge, detail::RotatorClock clock)
    : base_path_(std::move(path)),
      max_size_(maxSize),
      max_age_(maxAge),
      keep_files_(kKeepFiles),
      clock_(std::move(clock)) {}

FileRotator::~FileRotator() {
  if (current_ >= 0) ::close(current_);
}

std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t maxSize, utils::Duration maxAge) {
  return detail::NewFileRotator(std::move(path), maxSize, maxAge, detail::RotatorClock{});
}

std::shared_ptr<FileRotator> detail::NewFileRotator(std::string path, int64_t maxSize, utils::Duration maxAge,
                                                    RotatorClock clock) {
  // A directory that cannot be made now is reported by the first write.
  (void)mkdirAll(parentDir(path));
  return std::shared_ptr<FileRotator>(new FileRotator(std::move(path), maxSize, maxAge, std::move(clock)));
}

utils::Result<size_t> FileRotator::Write(std::string_view line) {
  if (auto s = setupCurrent(); !s) return s.error();
  if (shouldRotate()) {
    if (auto s = rotate(); !s) return s.error();
  }
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(current_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The file stays in use (a full disk may free up); the line is not counted.
      return utils::SysError("write", base_path_, errno);
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return done;
}

utils::Status FileRotator::Close() {
  if (current_ < 0) return utils::Ok();
  const int fd = current_;
  current_ = -1;
  if (::close(fd) != 0) return utils::SysError("close", base_path_, errno);
  return utils::Ok();
}

utils::Status FileRotator::setupCurrent() {
  if (current_ >= 0) return utils::Ok();
  struct stat st {};
  if (::stat(base_path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return utils::SysError("stat", base_path_, errno);
    return createFresh();
  }
  const int fd = ::open(base_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return utils::SysError("open", base_path_, errno);
  current_ = fd;
  size_ = st.st_size;
  start_from_file_ = true;
  start_wall_ = modTime(st);
  return utils::Ok();
}

bool FileRotator::shouldRotate() const {
  if (size_ > max_size_) return true;
  const auto elapsed = start_from_file_
                           ? std::chrono::duration_cast<utils::Duration>(clock_.wall() - start_wall_)
                           : std::chrono::duration_cast<utils::Duration>(clock_.monotonic() - start_monotonic_);
  return elapsed > max_age_;
}

utils::Status FileRotator::rotate() {
  // Whatever fails below, no closed descriptor stays recorded as the live file:
  // the next write opens the live path afresh.
  if (auto s = Close(); !s) return s;
  for (int i = keep_files_ - 1; i >= 1; --i) {
    const std::string from = getLogPath(i);
    if (!utils::FileExists(from)) continue;
    if (i == keep_files_ - 1) {
      if (::unlink(from.c_str()) != 0) return utils::SysError("remove", from, errno);
    } else {
      const std::string to = getLogPath(i + 1);
      if (::rename(from.c_str(), to.c_str()) != 0) return utils::SysError("rename", from + " " + to, errno);
    }
  }
  const std::string first = getLogPath(1);
  if (::rename(base_path_.c_str(), first.c_str()) != 0) {
    return utils::SysError("rename", base_path_ + " " + first, errno);
  }
  return createFresh();
}

// Creates the live file empty, re-creating its directory when it was removed.
// A fresh file starts a new period with nothing counted.
utils::Status FileRotator::createFresh() {
  constexpr int kFlags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = ::open(base_path_.c_str(), kFlags, 0666);
  if (fd < 0 && errno == ENOENT) {
    if (auto s = mkdirAll(parentDir(base_path_)); !s) return s;
    fd = ::open(base_path_.c_str(), kFlags, 0666);
  }
  if (fd < 0) return utils::SysError("open", base_path_, errno);
  current_ = fd;
  size_ = 0;
  start_from_file_ = false;
  start_monotonic_ = clock_.monotonic();
  return utils::Ok();
}

std::string FileRotator::getLogPath(int i) const { return base_path_ + "." + std::to_string(i); }

namespace detail {
int64_t RotatorProbe::Size(const FileRotator& r) { return r.size_; }
bool RotatorProbe::HasLiveFile(const FileRotator& r) { return r.current_ >= 0; }
std::string RotatorProbe::LogPath(const FileRotator& r, int i) { return r.getLogPath(i); }
}  // namespace detail

}  // namespace mailgauge::logger
