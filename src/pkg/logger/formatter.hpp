#pragma once
// The two line formats of the logger and the standard-error output. Internal to
// the logger; exposed in detail so the formats can be pinned by tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/logger/logger.hpp"

namespace mailgauge::logger::detail {

// One entry, ready to be formatted. Borrowed views: valid for the call only.
struct Record {
  logger::Time Time;
  logger::Level Level = Level::kInfo;
  std::string_view Message;
  const logger::Fields* Fields = nullptr;  // null when the line has none
  const char* File = nullptr;              // caller's source path; null when caller reporting is off
  uint_least32_t Line = 0;
};

// Turns an entry into one finished line. Called under the logger's lock only.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string Format(const Record& r, const Writer& out) = 0;
};

// key=value text, coloured when the output is a terminal. The terminal check is
// made at the first line and kept for the life of the formatter.
class ConsoleFormatter final : public Formatter {
 public:
  std::string Format(const Record& r, const Writer& out) override;

 private:
  std::optional<bool> colour_;
};

// "[LEVEL] time  [file:line]: fields message" lines for the log file.
class FileFormatter final : public Formatter {
 public:
  std::string Format(const Record& r, const Writer& out) override;
};

// Writes whole lines to a file descriptor it does not own (standard error).
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  utils::Result<size_t> Write(std::string_view line) override;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

// Console text format, plain (colour false) or coloured.
std::string FormatConsole(const Record& r, bool colour);
// File line format with the default template and time layout.
std::string FormatFileLine(const Record& r);
// Local time as 2006-01-02T15:04:05.999999999Z07:00 (fraction trimmed, Z for UTC).
std::string FormatTimeRFC3339Nano(Time t);
// Local time as 2006-01-02 15:04:05.999999999 -0700 MST, the usual text of a time value.
std::string FormatTimeDefault(Time t);
// The default text form of a field value (a time as FormatTimeDefault, an error as its text).
std::string ValueText(const FieldValue& v);
// True when fd is open and a query of its terminal attributes succeeds.
bool IsTerminal(int fd);

}  // namespace mailgauge::logger::detail
