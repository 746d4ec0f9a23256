#include "pkg/logger/filerotator.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "pkg/utils/file.hpp"

namespace mailgauge::logger {
namespace {

// Files in a set, the live one included: the live file and backups .1 to .4.
constexpr int kKeepFiles = 5;

// How long a line that a full FIFO has taken in part may wait for room for the
// rest, so that its reader does not get half a line followed by the next one.
// A line that finds no room at all is dropped at once.
constexpr std::chrono::milliseconds kFinishLine{1000};

// Every open of the log path is non-blocking: a FIFO without a reader fails with
// ENXIO instead of holding the logger (and every thread that logs) until one comes.
constexpr int kOpenFlags = O_CLOEXEC | O_NONBLOCK;

// How often a write looks whether the log path still names the open file. A file
// deleted or renamed away (logrotate's create mode) loses at most this much.
constexpr std::chrono::seconds kPathCheckInterval{1};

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

FileRotator::FileRotator(std::string path, int64_t max_size, utils::Duration max_age, detail::RotatorClock clock)
    : base_path_(std::move(path)),
      max_size_(max_size),
      max_age_(max_age),
      keep_files_(kKeepFiles),
      clock_(std::move(clock)) {}

FileRotator::~FileRotator() {
  if (current_ >= 0) ::close(current_);
}

std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t max_size, utils::Duration max_age) {
  return detail::NewFileRotator(std::move(path), max_size, max_age, detail::RotatorClock{});
}

std::shared_ptr<FileRotator> detail::NewFileRotator(std::string path, int64_t max_size, utils::Duration max_age,
                                                    RotatorClock clock) {
  // A directory that cannot be made now is reported by the first write.
  (void)mkdirAll(parentDir(path));
  return std::shared_ptr<FileRotator>(new FileRotator(std::move(path), max_size, max_age, std::move(clock)));
}

utils::Result<size_t> FileRotator::Write(std::string_view line) {
  if (current_ >= 0 && pathMoved()) (void)Close();
  if (auto s = setupCurrent(); !s) return s.error();
  if (shouldRotate()) {
    if (auto s = rotate(); !s) return s.error();
  }
  size_t done = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (done < line.size()) {
    const ssize_t n = ::write(current_, line.data() + done, line.size() - done);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN && done > 0) {
        if (!deadline) deadline = std::chrono::steady_clock::now() + kFinishLine;
        if (utils::WaitWritable(current_, *deadline)) continue;
      }
      // A FIFO whose reader left stays broken: the next line opens the path
      // afresh, which succeeds once a reader is back.
      if (err == EPIPE) (void)Close();
      // Otherwise the file stays in use (a full disk may free up, a slow FIFO
      // reader catch up); the line is not counted.
      return utils::SysError("write", base_path_, err);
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

// True when the log path no longer names the open file: it was deleted, renamed
// away or replaced. Looked at no more than once per kPathCheckInterval.
bool FileRotator::pathMoved() {
  const auto now = clock_.Monotonic();
  if (now < next_path_check_) return false;
  next_path_check_ = now + kPathCheckInterval;
  struct stat named {};
  if (::stat(base_path_.c_str(), &named) != 0) return errno == ENOENT || errno == ENOTDIR;
  return named.st_dev != current_dev_ || named.st_ino != current_ino_;
}

void FileRotator::adopt(int fd) {
  current_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    current_dev_ = st.st_dev;
    current_ino_ = st.st_ino;
  }
  next_path_check_ = clock_.Monotonic() + kPathCheckInterval;
}

utils::Status FileRotator::setupCurrent() {
  if (current_ >= 0) return utils::Ok();
  struct stat st {};
  if (::stat(base_path_.c_str(), &st) != 0) {
    if (errno != ENOENT) return utils::SysError("stat", base_path_, errno);
    return createFresh();
  }
  const int fd = ::open(base_path_.c_str(), O_WRONLY | O_APPEND | kOpenFlags);
  if (fd < 0) return utils::SysError("open", base_path_, errno);
  adopt(fd);
  rotatable_ = isOwnRegularFile(fd);
  size_ = st.st_size;
  start_from_file_ = true;
  start_wall_ = modTime(st);
  return utils::Ok();
}

// Only a regular file that the log path names itself is ever rotated. A device,
// FIFO or socket is written to as it is (renaming /dev/null would replace it with
// a file that stores everything written to it), and so is a symbolic link, to
// whatever it points: the link and its target belong to whoever made them.
bool FileRotator::isOwnRegularFile(int fd) const {
  struct stat opened {
  }, named{};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return false;
  if (::lstat(base_path_.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool FileRotator::shouldRotate() const {
  if (!rotatable_) return false;
  if (size_ > max_size_) return true;
  const auto elapsed = start_from_file_
                           ? std::chrono::duration_cast<utils::Duration>(clock_.Wall() - start_wall_)
                           : std::chrono::duration_cast<utils::Duration>(clock_.Monotonic() - start_monotonic_);
  return elapsed > max_age_;
}

utils::Status FileRotator::rotate() {
  // Whatever fails below, no closed descriptor stays recorded as the live file:
  // the next write opens the live path afresh.
  if (auto s = Close(); !s) return s;
  struct stat named {};
  if (::lstat(base_path_.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
    // Something other than a regular file took the live path's place while the
    // file was in use: it is written to as it is, never renamed.
    return setupCurrent();
  }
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
// A fresh file starts a new period with nothing counted. Opened for appending, as
// an existing file is: after a copytruncate, or a line another process added, the
// next line goes to the file's end, not to the offset this process last wrote at.
utils::Status FileRotator::createFresh() {
  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT | O_TRUNC | kOpenFlags;
  int fd = ::open(base_path_.c_str(), kFlags, 0666);
  if (fd < 0 && errno == ENOENT) {
    if (auto s = mkdirAll(parentDir(base_path_)); !s) return s;
    fd = ::open(base_path_.c_str(), kFlags, 0666);
  }
  if (fd < 0) return utils::SysError("open", base_path_, errno);
  adopt(fd);
  rotatable_ = isOwnRegularFile(fd);  // not through a dangling symbolic link
  size_ = 0;
  start_from_file_ = false;
  start_monotonic_ = clock_.Monotonic();
  return utils::Ok();
}

std::string FileRotator::getLogPath(int i) const { return base_path_ + "." + std::to_string(i); }

namespace detail {
int64_t RotatorProbe::Size(const FileRotator& r) { return r.size_; }
bool RotatorProbe::HasLiveFile(const FileRotator& r) { return r.current_ >= 0; }
std::string RotatorProbe::LogPath(const FileRotator& r, int i) { return r.getLogPath(i); }
}  // namespace detail

}  // namespace mailgauge::logger
