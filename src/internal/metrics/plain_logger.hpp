#pragma once
// The collector's own per-scrape lines: no level, no fields, never in the log file.

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mailgauge::metrics {

// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) through one call of its output
// per line. Thread-safe: formatting and writing happen under its own lock, so lines
// of concurrent writers never interleave. Write failures are ignored.
class PlainLogger {
 public:
  using Output = std::function<void(std::string_view line)>;

  explicit PlainLogger(Output out);

  void Print(std::string_view message);

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  Output out_;
  std::mutex mu_;
};

// The process-wide plain logger on standard error.
std::shared_ptr<PlainLogger> StderrPlainLogger();

namespace detail {
// The line for message at local time tm: prefix, message, LF unless it ends in one.
std::string FormatPlainLine(const std::tm& tm, std::string_view message);
}  // namespace detail

}  // namespace mailgauge::metrics
