// Minimal stand-in: console plain format on standard error. The full formats and
// the file set-up replace this.
#include "pkg/logger/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <mutex>

namespace mailgauge::logger {
namespace {
std::atomic<int> g_threshold{static_cast<int>(Level::kInfo)};
std::mutex g_mu;
std::shared_ptr<Writer> g_writer;
}  // namespace

void InitDefaultLog() { g_threshold = static_cast<int>(Level::kInfo); }
void Init(std::shared_ptr<Writer> writer, std::string_view) {
  std::lock_guard lock(g_mu);
  if (writer) g_writer = std::move(writer);
}
Level GetLevel() { return static_cast<Level>(g_threshold.load()); }
bool Enabled(Level level) { return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed); }

namespace detail {
void emit(Level level, std::string message, const Fields*, const std::source_location&) {
  static const char* kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  std::string line = fmt::format("level={} msg=\"{}\"\n", kNames[static_cast<int>(level)], message);
  std::lock_guard lock(g_mu);
  if (g_writer) {
    (void)g_writer->Write(line);
  } else {
    [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
  }
}
}  // namespace detail

void Error(detail::MessageLoc m) { if (Enabled(Level::kError)) detail::emit(Level::kError, std::string(m.msg), nullptr, m.loc); }
void Warn(detail::MessageLoc m) { if (Enabled(Level::kWarn)) detail::emit(Level::kWarn, std::string(m.msg), nullptr, m.loc); }
void Info(detail::MessageLoc m) { if (Enabled(Level::kInfo)) detail::emit(Level::kInfo, std::string(m.msg), nullptr, m.loc); }
void Debug(detail::MessageLoc m) { if (Enabled(Level::kDebug)) detail::emit(Level::kDebug, std::string(m.msg), nullptr, m.loc); }
void Entry::Error(detail::MessageLoc m) const { if (Enabled(Level::kError)) detail::emit(Level::kError, std::string(m.msg), &fields_, m.loc); }
void Entry::Warn(detail::MessageLoc m) const { if (Enabled(Level::kWarn)) detail::emit(Level::kWarn, std::string(m.msg), &fields_, m.loc); }
void Entry::Info(detail::MessageLoc m) const { if (Enabled(Level::kInfo)) detail::emit(Level::kInfo, std::string(m.msg), &fields_, m.loc); }
void Entry::Debug(detail::MessageLoc m) const { if (Enabled(Level::kDebug)) detail::emit(Level::kDebug, std::string(m.msg), &fields_, m.loc); }

}  // namespace mailgauge::logger
