#pragma once
// Standard output and error as a daemon needs them: always open, and never able
// to hold a thread that writes a diagnostic line.

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "pkg/utils/error.hpp"

namespace mailgauge::utils {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// nothing opened later (the signal pipe, a socket) lands on one and receives
// what is meant for standard output or error. Call first thing in main, before
// anything opens a descriptor. Leaves one closed when /dev/null cannot be opened.
void OpenStandardDescriptors();

// Writes lines to a standard stream without ever waiting on its reader: a pipe,
// terminal or socket that has no room now gets nothing (the line is dropped and
// counted); a regular file or another device is written as it is (it never waits
// on a reader). Before the next line that can be written, one line says how many were
// dropped. Thread-safe: every standard stream writes under one lock, so two
// streams on the same pipe never race for its room.
class StandardStream {
 public:
  // name is how the notice of dropped lines calls the stream ("standard error").
  StandardStream(int fd, std::string_view name);
  StandardStream(const StandardStream&) = delete;
  StandardStream& operator=(const StandardStream&) = delete;

  // Writes text now or not at all; a write error or no room is the error.
  Status Write(std::string_view text);
  // Lines dropped since the start.
  uint64_t Dropped() const;

 private:
  int write(std::string_view text);  // 0 or the errno of the failure

  const int fd_;
  const std::string_view name_;
  // Guarded by the shared lock, as the counts are.
  int own_ = -1;  // fd_'s pipe or terminal opened again, non-blocking; -1 when none
  bool own_tried_ = false;  // own_ was opened, or failed to, for own_dev_ and own_ino_
  dev_t own_dev_ = 0;
  ino_t own_ino_ = 0;
  uint64_t dropped_ = 0;     // guarded by the shared lock
  uint64_t unreported_ = 0;  // dropped since the last line written
};

// The process's standard output and error; made at first use, never destroyed.
StandardStream& StandardOutput();
StandardStream& StandardError();

}  // namespace mailgauge::utils
