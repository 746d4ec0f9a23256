/*
 * Gives a test its own scratch directory for the object's lifetime, plus whole-file reads and
 * writes in binary mode.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace mailgauge::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "mailgauge-test-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in tmpl's own buffer, so path_ is only taken afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With ec, filesystem errors are not thrown out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // Inserting nothing sets failbit on ss, yet str() still returns an empty string.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace mailgauge::testing
