/*
 * Turns a log record into one finished line, in a console or a file format, and writes lines to a
 * file descriptor. The formatter classes hand each record to FormatConsole or FormatFileLine,
 * which look up the level's texts in one table and turn non-string field values into text through
 * ValueText. Both time layouts share the same split into local calendar parts and nanoseconds. The
 * only state that changes between lines is the console formatter's colour choice.
 */
#include "pkg/logger/formatter.hpp"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>

#include "pkg/utils/ascii.hpp"
#include "pkg/utils/quote.hpp"
#include "pkg/utils/stdstream.hpp"

namespace mailgauge::logger::detail {
namespace {

struct LevelNames {
  const char* Plain;
  const char* Upper;
  int Colour;
};

// The rows follow the numeric values of Level, because names() uses the level as the index; a
// level added or moved there needs the same change here.
constexpr LevelNames kLevels[] = {
    {"panic", "PANIC", 31}, {"fatal", "FATAL", 31}, {"error", "ERROR", 31}, {"warning", "WARNING", 33},
    {"info", "INFO", 36},   {"debug", "DEBUG", 37}, {"trace", "TRACE", 37},
};

// A value outside the table gets the info row; a negative one becomes a huge size_t and ends there
// too.
const LevelNames& names(Level l) {
  const auto i = static_cast<size_t>(l);
  return kLevels[i < std::size(kLevels) ? i : static_cast<size_t>(Level::kInfo)];
}

// Shortest round-trip text, in exponent form for exponents below -4 or from 6 up,
// the way operators see floats printed by the usual tools ("1e+06", "0.25").
std::string floatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first because its exponent decides the layout: 1000000 gives
  // "1e+06", exponent 6, and is returned as it is, while 0.25 gives "2.5e-01", exponent -1, and is
  // printed again as "0.25".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto e = sci.find('e');
  const int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

struct Split {
  std::tm Tm{};
  long Nanos = 0;
};

Split localParts(Time t) {
  const auto since = t.time_since_epoch();
  // Floor, not truncation, keeps Nanos non-negative before the epoch: -0.25 s becomes second -1
  // plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  Split s;
  s.Nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  localtime_r(&tt, &s.Tm);
  return s;
}

// ".123" for 123000000 ns; nothing for a whole second.
void appendFraction(std::string& out, long nanos) {
  if (nanos == 0) return;
  char digits[10];
  // Zero padding to nine digits keeps each digit in its place: 5000000 ns becomes "005000000" and,
  // with its trailing zeros cut, ".005". The buffer holds the nine digits and the terminator.
  std::snprintf(digits, sizeof digits, "%09ld", nanos);
  int n = 9;
  while (n > 0 && digits[n - 1] == '0') --n;
  out += '.';
  out.append(digits, static_cast<size_t>(n));
}

void appendDateTime(std::string& out, const std::tm& tm, char sep) {
  out += fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Letters, digits and -._/@^+ are safe to print bare; an empty text too.
bool needsQuoting(std::string_view s) {
  for (char c : s) {
    const bool ok = utils::IsLetter(c) || utils::IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '/' ||
                    c == '@' || c == '^' || c == '+';
    if (!ok) return true;
  }
  return false;
}

void appendValue(std::string& out, const FieldValue& v) {
  const std::string* text = std::get_if<std::string>(&v);
  std::string other;
  if (text == nullptr) {
    other = ValueText(v);
    text = &other;
  }
  if (needsQuoting(*text)) {
    out += utils::Quote(*text);
  } else {
    out += *text;
  }
}

bool replaceFirst(std::string& s, std::string_view from, std::string_view to) {
  const auto pos = s.find(from);
  if (pos == std::string::npos) return false;
  s.replace(pos, from.size(), to);
  return true;
}

// The file format renders only these kinds; errors and floats are left out.
std::optional<std::string> fileFieldText(const FieldValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (std::holds_alternative<Time>(v) || std::holds_alternative<bool>(v) || std::holds_alternative<int64_t>(v)) {
    return ValueText(v);
  }
  // No text means that FormatFileLine skips the field, key included.
  return std::nullopt;
}

constexpr std::string_view kFileTemplate = "[%levelname%] %time%  [%filename%:%lineno%]: %extends% %message%\n";

}  // namespace

std::string ValueText(const FieldValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(Time t) const { return FormatTimeDefault(t); }
    std::string operator()(const utils::Error& e) const { return e.Text(); }
    std::string operator()(double d) const { return floatText(d); }
  };
  return std::visit(Visitor{}, v);
}

std::string FormatTimeRFC3339Nano(Time t) {
  const Split s = localParts(t);
  std::string out;
  appendDateTime(out, s.Tm, 'T');
  appendFraction(out, s.Nanos);
  const long off = s.Tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is written apart so that the divisions work on a positive number: -12600 seconds
    // gives 3 and 30, hence "-03:30".
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  return out;
}

std::string FormatTimeDefault(Time t) {
  const Split s = localParts(t);
  std::string out;
  appendDateTime(out, s.Tm, ' ');
  appendFraction(out, s.Nanos);
  const long off = s.Tm.tm_gmtoff;
  const long a = off < 0 ? -off : off;
  // UTC has no special case here: offset 0 prints as "+0000", followed by the zone name.
  out += fmt::format(" {}{:02}{:02} ", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  out += s.Tm.tm_zone != nullptr ? s.Tm.tm_zone : "";
  return out;
}

std::string FormatConsole(const Record& r, bool colour) {
  const LevelNames& n = names(r.Level);
  std::string out;
  if (colour) {
    std::string_view msg = r.Message;
    if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    // The precision cuts the level to four characters, so WARNING shows as WARN and DEBUG as DEBU.
    out += fmt::format("\x1b[{}m{:.4}\x1b[0m ", n.Colour, n.Upper);
    out += msg;
    // Pads by code points, not bytes, so that accented text does not shift the fields: a message
    // of 7 gets 37 spaces. One of 44 or more gets none and is not cut.
    for (size_t pad = utils::CountCodePoints(msg); pad < 44; ++pad) out += ' ';
    out += ' ';
    if (r.Fields != nullptr) {
      for (const auto& [key, value] : *r.Fields) {
        out += fmt::format(" \x1b[{}m{}\x1b[0m=", n.Colour, key);
        appendValue(out, value);
      }
    }
  } else {
    out += "level=";
    out += n.Plain;
    if (!r.Message.empty()) {
      out += " msg=";
      // Wrapped as a field value, the message gets the same quoting as the fields.
      appendValue(out, std::string(r.Message));
    }
    if (r.Fields != nullptr) {
      for (const auto& [key, value] : *r.Fields) {
        out += ' ';
        out += key;
        out += '=';
        appendValue(out, value);
      }
    }
  }
  out += '\n';
  return out;
}

std::string FormatFileLine(const Record& r) {
  // Each step replaces only the first occurrence in the text built so far, so
  // placeholders inside the message itself are left as they are.
  std::string out(kFileTemplate);
  replaceFirst(out, "%time%", FormatTimeRFC3339Nano(r.Time));
  replaceFirst(out, "%message%", r.Message);
  replaceFirst(out, "%levelname%", names(r.Level).Upper);
  if (r.File != nullptr) {
    replaceFirst(out, "%lineno%", std::to_string(r.Line));
    replaceFirst(out, "%filename%", r.File);
  } else {
    replaceFirst(out, "[%filename%:%lineno%]", "");
  }
  if (r.Fields != nullptr) {
    for (const auto& [key, value] : *r.Fields) {
      auto text = fileFieldText(value);
      if (!text) continue;
      // The placeholder is put back behind each field, so the next one lands after it: a=1 and b=2
      // give "a=1 %extends%", then "a=1 b=2 %extends%". Values are not quoted in this format. The
      // last placeholder is removed after the loop.
      replaceFirst(out, "%extends%", key + "=" + *text + " %extends%");
    }
  }
  replaceFirst(out, "%extends%", "");
  return out;
}

bool IsTerminal(int fd) {
  termios t{};
  return ::tcgetattr(fd, &t) == 0;
}

std::string ConsoleFormatter::Format(const Record& r, const Writer& out) {
  if (!colour_) {
    // Any other kind of writer counts as no terminal and gets plain text.
    const auto* fw = dynamic_cast<const FdWriter*>(&out);
    colour_ = fw != nullptr && IsTerminal(fw->Fd());
  }
  return FormatConsole(r, *colour_);
}

std::string FileFormatter::Format(const Record& r, const Writer&) { return FormatFileLine(r); }

utils::Result<size_t> FdWriter::Write(std::string_view line) {
  // Standard output and error never hold the logger: a line they have no room for
  // now is dropped.
  if (fd_ == STDERR_FILENO || fd_ == STDOUT_FILENO) {
    auto& stream = fd_ == STDERR_FILENO ? utils::StandardError() : utils::StandardOutput();
    if (auto s = stream.Write(line); !s) return s.error();
    return line.size();
  }
  size_t done = 0;
  // A write may take only part of the line, so the loop goes on from done, and an interrupted call
  // is repeated. After an error the bytes already written stay written, and the caller gets only
  // the error.
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::SysError("write", fd_ == 2 ? "/dev/stderr" : fmt::format("fd {}", fd_), errno);
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace mailgauge::logger::detail
