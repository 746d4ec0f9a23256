#include "pkg/logger/output.hpp"


#include "pkg/logger/logger.hpp"
#include "pkg/utils/stdstream.hpp"

namespace mailgauge::logger::detail {

void LogOutputText(const std::string& text) {
  // Part of the stop: it must not wait on a reader that takes nothing.
  (void)utils::StandardOutput().Write(text);
  Info(text);
}

}  // namespace mailgauge::logger::detail
