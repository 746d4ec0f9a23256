#pragma once
#include <fmt/format.h>

#include <string>

namespace mailgauge::logger {

namespace detail {
void LogOutputText(const std::string& text);
}

// Prints the formatted text to standard output as it is (no line break added),
// then logs the same text at info.
template <typename... Args>
void LogOutput(fmt::format_string<Args...> format, Args&&... args) {
  detail::LogOutputText(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace mailgauge::logger
