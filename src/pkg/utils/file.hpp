#pragma once
#include <string>

namespace mailgauge::utils {

// True exactly when a status query of path succeeds.
bool FileExists(const std::string& path);

}  // namespace mailgauge::utils
