#pragma once
#include <string>

namespace mailgauge::utils {

// True exactly when a status query of path succeeds.
bool FileExists(const std::string& path);

}  // namespace mailgauge::utils

#include "pkg/utils/error.hpp"

namespace mailgauge::utils {

// The whole file; errors read like "open /x: no such file or directory" or
// "read /x: is a directory".
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace mailgauge::utils
