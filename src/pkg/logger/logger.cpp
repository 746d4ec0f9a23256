/*
 * Keeps the process-wide logger: one output, one formatter and one severity threshold, shared by
 * all threads. A call such as Info or Entry::Warn first passes the threshold check, which takes no
 * lock; Emit then builds the record, and formats and writes it while holding the mutex. Init and
 * InitDefaultLog replace the output under that same mutex, so a swap never falls in the middle of
 * a line.
 */
#include "pkg/logger/logger.hpp"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>

#include "pkg/logger/formatter.hpp"
#include "pkg/utils/stdstream.hpp"

namespace mailgauge::logger {
namespace {

// Output, formatter and caller reporting change together under mu; the
// threshold is read without it on every call.
struct State {
  std::mutex Mu;
  std::shared_ptr<Writer> Output = std::make_shared<detail::FdWriter>(STDERR_FILENO);
  std::unique_ptr<detail::Formatter> Formatter = std::make_unique<detail::ConsoleFormatter>();
  bool ReportCaller = false;
};

// Never destroyed: threads that outlive main may still log while statics are torn down.
State& state() {
  static State* s = new State;
  return *s;
}

// Constant-initialized, so a line logged from another static's constructor already meets the info
// threshold.
constinit std::atomic<int> g_threshold{static_cast<int>(Level::kInfo)};

// Relaxed order is enough, since no other data is published through the threshold.
void setThreshold(Level l) { g_threshold.store(static_cast<int>(l), std::memory_order_relaxed); }

void log(Level level, std::string_view msg, const Fields* fields, const SourceLocation& loc) {
  if (!Enabled(level)) return;
  detail::Emit(level, std::string(msg), fields, loc);
}

}  // namespace

void InitDefaultLog() {
  {
    // Back to standard error without caller reporting, whatever came before.
    std::lock_guard lock(state().Mu);
    state().Output = std::make_shared<detail::FdWriter>(STDERR_FILENO);
    state().ReportCaller = false;
  }
  Init(nullptr, "info");
  std::lock_guard lock(state().Mu);
  // A new formatter also forgets the earlier colour choice and checks for a terminal again at its
  // first line.
  state().Formatter = std::make_unique<detail::ConsoleFormatter>();
}

void Init(std::shared_ptr<Writer> writer, std::string_view level) {
  if (writer) {
    // The lock ends with this block: the warnings below take it again in Emit, and the mutex is
    // not recursive.
    std::lock_guard lock(state().Mu);
    state().ReportCaller = true;
    state().Formatter = std::make_unique<detail::FileFormatter>();
    state().Output = std::move(writer);
  }
  std::string lower(level);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "info") {
    setThreshold(Level::kInfo);
  } else if (lower == "warn") {
    setThreshold(Level::kWarn);
  } else if (lower == "debug") {
    setThreshold(Level::kDebug);
  } else {
    // Written after the switch above, so they land in the new output.
    setThreshold(Level::kWarn);
    Warnf("unknown log level: {}, use default level: warn", lower);
    Warn("support level is [debug,info,warn]");
  }
}

Level GetLevel() { return static_cast<Level>(g_threshold.load(std::memory_order_relaxed)); }

// Lower values are more severe: at the info threshold warnings pass and debug lines do not.
bool Enabled(Level level) { return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed); }

namespace detail {

void Emit(Level level, std::string message, const Fields* fields, const SourceLocation& loc) {
  Record r;
  // Taken before the lock, so lines from threads that compete for it may appear slightly out of
  // time order.
  r.Time = std::chrono::system_clock::now();
  r.Level = level;
  r.Message = message;
  r.Fields = fields != nullptr && !fields->empty() ? fields : nullptr;

  State& s = state();
  std::lock_guard lock(s.Mu);
  if (s.ReportCaller) {
    r.File = loc.FileName();
    r.Line = loc.Line();
  }
  const std::string line = s.Formatter->Format(r, *s.Output);
  // On failure the notice goes straight to standard error: logging it through Error would lock the
  // mutex that is already held here.
  if (auto written = s.Output->Write(line); !written) {
    // The line is lost; later lines try again on their own.
    const std::string notice = fmt::format("Failed to write to log, {}\n", written.error());
    (void)utils::StandardError().Write(notice);
  }
}

}  // namespace detail

void Error(detail::MessageLoc m) { log(Level::kError, m.Msg, nullptr, m.Loc); }
void Warn(detail::MessageLoc m) { log(Level::kWarn, m.Msg, nullptr, m.Loc); }
void Info(detail::MessageLoc m) { log(Level::kInfo, m.Msg, nullptr, m.Loc); }
void Debug(detail::MessageLoc m) { log(Level::kDebug, m.Msg, nullptr, m.Loc); }

// The entry's fields are passed by address and read only during the call, so the entry need not
// outlive it.
void Entry::Error(detail::MessageLoc m) const { log(Level::kError, m.Msg, &fields_, m.Loc); }
void Entry::Warn(detail::MessageLoc m) const { log(Level::kWarn, m.Msg, &fields_, m.Loc); }
void Entry::Info(detail::MessageLoc m) const { log(Level::kInfo, m.Msg, &fields_, m.Loc); }
void Entry::Debug(detail::MessageLoc m) const { log(Level::kDebug, m.Msg, &fields_, m.Loc); }

}  // namespace mailgauge::logger
