#include "internal/metrics/plain_logger.hpp"

#include <chrono>

#include "pkg/utils/stdstream.hpp"

namespace mailgauge::metrics {

namespace detail {
std::string FormatPlainLine(const std::tm& tm, std::string_view message) {
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}
}  // namespace detail

PlainLogger::PlainLogger(Output out) : out_(std::move(out)) {}

void PlainLogger::Print(std::string_view message) {
  std::lock_guard lock(mu_);
  // The time is taken under the lock so that lines appear in time order.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  out_(detail::FormatPlainLine(tm, message));
}

std::shared_ptr<PlainLogger> StderrPlainLogger() {
  // A scrape never waits on standard error's reader: a line it has no room for
  // is dropped and counted there.
  static const auto kLogger =
      std::make_shared<PlainLogger>([](std::string_view line) { (void)utils::StandardError().Write(line); });
  return kLogger;
}

}  // namespace mailgauge::metrics
