#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "pkg/utils/error.hpp"

namespace mailgauge::utils {

// True exactly when a status query of path succeeds.
bool FileExists(const std::string& path);

// The whole file; errors read like "open /x: no such file or directory" or
// "read /x: is a directory".
Result<std::string> ReadWholeFile(const std::string& path);

// Settings and key material from a file that may change under the reader: never
// blocks (a FIFO or socket is refused before anything is read: "read /x: not a
// regular file"; a device that has nothing to read fails at once) and never reads
// more than limit bytes ("read /x: file is larger than 1 MiB" for the default).
inline constexpr size_t kSettingsFileLimit = 1u << 20;
Result<std::string> ReadSettingsFile(const std::string& path, size_t limit = kSettingsFileLimit);

// Waits until fd takes more bytes; false once the deadline passes or the
// descriptor fails (its next write then says why).
bool WaitWritable(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace mailgauge::utils
