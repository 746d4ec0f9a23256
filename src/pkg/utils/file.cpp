#include "pkg/utils/file.hpp"

#include <sys/stat.h>

namespace mailgauge::utils {

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace mailgauge::utils
