#pragma once
// A fresh directory under the system temp folder, removed with everything in it.

#include <filesystem>
#include <string>

namespace mailgauge::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Writes text to path, replacing the file.
void WriteFile(const std::string& path, const std::string& text);
// The whole file, or empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace mailgauge::testing
