#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "platform/flags/option.hpp"
#include "pkg/utils/fd.hpp"
#include "pkg/utils/quote.hpp"

namespace mailgauge::flags::detail {
namespace {

// strtod in the C locale: a German locale must not make "2,5" a number or "2.5" none.
double strtodC(const std::string& s) {
  static const locale_t kCLocale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return ::strtod_l(s.c_str(), nullptr, kCLocale);
}

}  // namespace

utils::Result<int64_t> ParseInteger(std::string_view text) {
  const std::string quoted = utils::Quote(text);
  std::string_view s = text;
  // A leading "+" is accepted like "-"; from_chars takes neither sign form twice.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) s = {};
  }
  if (s.empty()) return utils::Error("invalid integer " + quoted);

  // Whole decimal numbers are read exactly, so values beyond 2^53 keep every digit.
  int64_t exact = 0;
  auto [iend, iec] = std::from_chars(s.data(), s.data() + s.size(), exact);
  if (iend == s.data() + s.size()) {
    if (iec == std::errc{}) return exact;
    return utils::Error("invalid integer " + quoted + ": out of the signed 64-bit range");
  }

  double v = 0;
  auto [fend, fec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (fend != s.data() + s.size()) return utils::Error("invalid integer " + quoted);
  if (fec == std::errc::result_out_of_range) v = strtodC(std::string(s));  // ±HUGE_VAL or a tiny value
  if (!std::isfinite(v)) return utils::Error("invalid integer " + quoted + ": not a finite number");
  v = std::trunc(v);
  // 2^63 is exact as a double; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (v < -kLimit || v >= kLimit) {
    return utils::Error("invalid integer " + quoted + ": out of the signed 64-bit range");
  }
  return static_cast<int64_t>(v);
}

utils::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return utils::Error("invalid boolean " + utils::Quote(text));
}

utils::Result<ArgsFile> ReadArgsFile(const std::string& name,
                                     const std::function<utils::Status(const ArgsFile&)>& check) {
  const std::string quoted = utils::Quote(name);
  auto read_error = [&](const std::string& cause) {
    return utils::Error("failed to read arguments from " + quoted + ": " + cause);
  };

  utils::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return utils::Error("failed to open arguments file " + quoted + ": " + utils::SysError("open", name, errno).Text());
  }
  ArgsFile file;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return read_error(utils::SysError("stat", name, errno).Text());
  file.Dev = st.st_dev;
  file.Ino = st.st_ino;
  if (auto status = check(file); !status) return status.error();

  std::string line;
  size_t total = 0;
  size_t line_no = 1;
  auto finish = [&]() -> utils::Status {
    // A carriage return at the end belongs to the line ending (files written on Windows).
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxArgsLine) {
      return read_error(fmt::format("line {} is longer than {} bytes", line_no, kMaxArgsLine));
    }
    if (line.empty() || line.front() != '#') file.Lines.push_back(line);
    line.clear();
    ++line_no;
    return utils::Ok();
  };

  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(utils::SysError("read", name, errno).Text());
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total > kMaxArgsFile) return read_error(fmt::format("file is larger than {} bytes", kMaxArgsFile));
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (auto status = finish(); !status) return status.error();
      } else {
        line += buf[i];
        // Fail early on a file without line feeds (one "\r" may still be stripped).
        if (line.size() > kMaxArgsLine + 1) {
          return read_error(fmt::format("line {} is longer than {} bytes", line_no, kMaxArgsLine));
        }
      }
    }
  }
  // The last line needs no line feed; a file ending in one has no empty line after it.
  if (!line.empty()) {
    if (auto status = finish(); !status) return status.error();
  }
  return file;
}

}  // namespace mailgauge::flags::detail
