#pragma once
// The log file writer: appends lines to the live file and, before a write, moves
// it to numbered backups (.1 newest ... .4 oldest) when it is too big or too old.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/logger/logger.hpp"
#include "pkg/utils/duration.hpp"

namespace mailgauge::logger {

class FileRotator;

namespace detail {
// Where the rotator reads the time; tests substitute their own.
struct RotatorClock {
  std::function<std::chrono::steady_clock::time_point()> Monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<Time()> Wall = [] { return std::chrono::system_clock::now(); };
};

// Internals for tests.
struct RotatorProbe {
  static int64_t Size(const FileRotator& r);
  static bool HasLiveFile(const FileRotator& r);
  static std::string LogPath(const FileRotator& r, int i);
};

std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t max_size, utils::Duration max_age,
                                            RotatorClock clock);
}  // namespace detail

// Owns the live log file; only a regular file is rotated (see isOwnRegularFile).
// When the path stops naming the open file (deleted, renamed away, its folder made
// again), a write within a second after opens the path afresh.
// Not thread-safe on its own: the logger calls Write under its lock. Failures
// are returned from Write (the line is dropped) and never stick: after any
// failure the next Write opens the live path afresh, re-creating a missing
// directory and file.
class FileRotator final : public Writer {
 public:
  ~FileRotator() override;
  FileRotator(const FileRotator&) = delete;
  FileRotator& operator=(const FileRotator&) = delete;

  // Appends line to the live file, rotating first when a limit is exceeded.
  utils::Result<size_t> Write(std::string_view line) override;
  // Closes the live file when one is open.
  utils::Status Close();

 private:
  friend struct detail::RotatorProbe;
  friend std::shared_ptr<FileRotator> detail::NewFileRotator(std::string, int64_t, utils::Duration,
                                                             detail::RotatorClock);
  FileRotator(std::string path, int64_t max_size, utils::Duration max_age, detail::RotatorClock clock);

  utils::Status setupCurrent();
  bool shouldRotate() const;
  utils::Status rotate();
  std::string getLogPath(int i) const;
  utils::Status createFresh();
  bool isOwnRegularFile(int fd) const;
  bool pathMoved();
  void adopt(int fd);

  std::string base_path_;
  int64_t max_size_;
  utils::Duration max_age_;
  int current_ = -1;        // the live file's descriptor, -1 when none is open
  bool rotatable_ = false;  // the live file is a regular file named by the path itself
  dev_t current_dev_ = 0;   // the live file's identity, to see the path name another
  ino_t current_ino_ = 0;
  std::chrono::steady_clock::time_point next_path_check_{};
  int64_t size_ = 0;
  // The live file's period starts on the monotonic clock when the rotator
  // created it, on the wall clock when it came from the file's modification time.
  bool start_from_file_ = false;
  std::chrono::steady_clock::time_point start_monotonic_{};
  Time start_wall_{};
  int keep_files_;
  detail::RotatorClock clock_;
};

// Makes a rotator for path with the given limits, creating the directory (and its
// parents, 0755) when missing. Never fails: problems show at the first Write.
std::shared_ptr<FileRotator> NewFileRotator(std::string path, int64_t max_size, utils::Duration max_age);

}  // namespace mailgauge::logger
