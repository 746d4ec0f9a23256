#include "pkg/logger/output.hpp"

#include <cstdio>

#include "pkg/logger/logger.hpp"

namespace mailgauge::logger::detail {

void LogOutputText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  Info(text);
}

}  // namespace mailgauge::logger::detail
