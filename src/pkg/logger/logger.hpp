#pragma once
// The one process-wide leveled logger.
//
// Thread-safe: the threshold is atomic; formatting and writing a line happen under
// one lock, so lines never interleave. Logging never throws and never fails the
// caller: a failed write is reported on standard error and the line is dropped.
//
// Format strings use fmt's "{}" placeholders; an utils::Error prints as its text,
// durations are passed through utils::FormatDuration first.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "pkg/utils/duration.hpp"
#include "pkg/utils/error.hpp"

namespace mailgauge::logger {

// Severity ranks; a line passes when its rank <= the threshold.
enum class Level : int { kPanic = 0, kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

// Log settings, filled from the built-in defaults and the configuration file.
struct Config {
  std::string Level;
  std::string LogPath;
  std::string MaxSize;
  utils::Duration MaxAge{0};
};

// Where finished lines go. Called under the logger's lock, never concurrently.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes the whole line; returns the count written or the error.
  virtual utils::Result<size_t> Write(std::string_view line) = 0;
};

using Time = std::chrono::system_clock::time_point;
// A structured field's value. Errors and doubles are shown on the console but
// left out of the file format, which renders only texts, times, booleans and integers.
using FieldValue = std::variant<std::string, int64_t, bool, Time, utils::Error, double>;
using Fields = std::map<std::string, FieldValue>;

// Console set-up: standard error, console text format without time stamps, info level.
void InitDefaultLog();
// File set-up when writer is set (caller reporting on, file line format); in every
// case sets the threshold from level (unknown texts give warn and two warn lines).
void Init(std::shared_ptr<Writer> writer, std::string_view level);
// The current threshold.
Level GetLevel();
bool Enabled(Level level);

// Where a log call was written. Like SourceLocation, but built on compiler
// builtins that every compiler the project uses provides (clang 14's standard
// library support for SourceLocation is missing).
class SourceLocation {
 public:
  static constexpr SourceLocation Current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    SourceLocation l;
    l.file_ = file;
    l.line_ = line;
    return l;
  }
  constexpr const char* FileName() const { return file_; }
  constexpr unsigned Line() const { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};

namespace detail {
void Emit(Level level, std::string message, const Fields* fields, const SourceLocation& loc);

// A format string that remembers where it was written, so lines can name their caller.
template <typename... Args>
struct FormatLoc {
  fmt::format_string<Args...> Fmt;
  SourceLocation Loc;
  template <typename S>
  consteval FormatLoc(const S& s, SourceLocation l = SourceLocation::Current())  // NOLINT
      : Fmt(s), Loc(l) {}
};

// A plain message that remembers where it was logged.
struct MessageLoc {
  std::string_view Msg;
  SourceLocation Loc;
  MessageLoc(const char* m, SourceLocation l = SourceLocation::Current())  // NOLINT
      : Msg(m), Loc(l) {}
  MessageLoc(std::string_view m, SourceLocation l = SourceLocation::Current())  // NOLINT
      : Msg(m), Loc(l) {}
  MessageLoc(const std::string& m, SourceLocation l = SourceLocation::Current())  // NOLINT
      : Msg(m), Loc(l) {}
};

template <typename... Args>
void Logf(Level level, const FormatLoc<Args...>& f, Args&&... args) {
  if (!Enabled(level)) return;
  Emit(level, fmt::vformat(fmt::string_view(f.Fmt), fmt::make_format_args(args...)), nullptr, f.Loc);
}
}  // namespace detail

template <typename... Args>
void Errorf(detail::FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Logf<std::type_identity_t<Args>...>(Level::kError, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(detail::FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Logf<std::type_identity_t<Args>...>(Level::kWarn, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(detail::FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Logf<std::type_identity_t<Args>...>(Level::kInfo, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugf(detail::FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Logf<std::type_identity_t<Args>...>(Level::kDebug, f, std::forward<Args>(args)...);
}
// printf: logf at info.
template <typename... Args>
void Printf(detail::FormatLoc<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::Logf<std::type_identity_t<Args>...>(Level::kInfo, f, std::forward<Args>(args)...);
}

void Error(detail::MessageLoc m);
void Warn(detail::MessageLoc m);
void Info(detail::MessageLoc m);
void Debug(detail::MessageLoc m);

// An entry carrying structured fields (with-fields).
class Entry {
 public:
  explicit Entry(Fields fields) : fields_(std::move(fields)) {}
  void Error(detail::MessageLoc m) const;
  void Warn(detail::MessageLoc m) const;
  void Info(detail::MessageLoc m) const;
  void Debug(detail::MessageLoc m) const;

 private:
  Fields fields_;
};
inline Entry WithFields(Fields fields) { return Entry(std::move(fields)); }

}  // namespace mailgauge::logger
