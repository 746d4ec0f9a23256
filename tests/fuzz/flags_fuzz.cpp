// The option parser over arbitrary command lines and arguments files.
//
// Input: command-line arguments (one per line), then a NUL and the text of the
// arguments file "A", then a NUL and the text of "B". Any "@name" (on the command
// line or in a file) is redirected into a private directory, so the fuzzer never
// reads the machine's files or a terminal.
//
// Checks: the outcome is well formed; an arguments file holding the same command
// line gives the same outcome and values; integers read as strtod reads them.

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "config/options.hpp"
#include "fuzz_check.hpp"
#include "platform/flags/flags.hpp"
#include "platform/flags/option.hpp"
#include "pkg/utils/quote.hpp"

namespace {

namespace flags = mailgauge::flags;
using mailgauge::utils::Quote;

const std::string kProg = "/usr/bin/mailgauge";

// The service's own options.
mailgauge::config::CommandLine& commandLine() {
  static auto* c = new mailgauge::config::CommandLine;
  return *c;
}

std::string valuesText(const mailgauge::config::Options& v) {
  return fmt::format("scrape_uri={} insecure={} config={} interval={} size={} use={}", Quote(v.ScrapeUri), v.Insecure,
                     Quote(v.Config), v.RateLimitInterval.count(), v.RateLimitSize, v.UseRateLimit);
}

// A private directory in memory (the files are rewritten on every input), removed
// at exit.
const std::string& dir() {
  static const std::string* d = [] {
    const char* base = std::getenv("MAILGAUGE_FUZZ_TMP");
    if (base == nullptr) base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/mailgauge-fuzz-flags-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::atexit([] {
      for (const char* f : {"A", "B", "C"}) ::unlink((dir() + "/" + f).c_str());
      ::rmdir(dir().c_str());
    });
    return new std::string(tmpl);
  }();
  return *d;
}

// "@x/y" -> "@<dir>/x_y": only files of the private directory can be named.
std::string redirect(std::string_view arg) {
  if (arg.empty() || arg.front() != '@' || arg.size() == 1) return std::string(arg);
  std::string name(arg.substr(1));
  for (char& c : name) c = c == '/' ? '_' : c;
  return "@" + dir() + "/" + name;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const size_t nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    text.remove_prefix(nl + 1);
  }
}

void writeFile(const std::string& name, const std::string& content) {
  const std::string path = dir() + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    std::perror(path.c_str());
    std::abort();
  }
  ::close(fd);
}

std::string redirectLines(std::string_view text) {
  std::string out;
  for (const auto& l : lines(text)) {
    out += redirect(l);
    out += '\n';
  }
  out.pop_back();  // the last line had no line feed
  return out;
}

struct Run {
  flags::Outcome outcome;
  std::string values;
};

Run parse(const std::vector<std::string>& args) {
  Run r;
  try {
    auto parsed = commandLine().Parse(args, flags::Environment{.Columns = "80"});
    r.outcome = std::move(parsed.Outcome);
    r.values = valuesText(parsed.Values);
  } catch (const std::exception& e) {
    mailgauge::fuzz::Fail(__FILE__, __LINE__, "Parse does not throw", e.what());
  }
  return r;
}

void checkOutcome(const flags::Outcome& o) {
  const std::string prog = "mailgauge";
  if (!o.Exit) {
    FUZZ_CHECK(o.Status == 0 && o.Out.empty() && o.Err.empty(), "a parse that goes on printed {} / {}", Quote(o.Out),
               Quote(o.Err));
    return;
  }
  FUZZ_CHECK(o.Status == 0 || o.Status == 1, "exit status {}", o.Status);
  if (o.Status == 1) {
    const std::string head = prog + ": error: ", tail = ", try --help\n";
    FUZZ_CHECK(
        o.Out.empty() && o.Err.starts_with(head) && o.Err.ends_with(tail) && o.Err.find('\n') == o.Err.size() - 1,
        "error output {}", Quote(o.Err));
  }
}

// The integer option's parser against strtod on decimal numbers, strtoll on whole ones.
void checkInteger(const std::string& text) {
  const auto got = flags::detail::ParseInteger(text);
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  const std::string body(s);
  const bool signOk = !(body.empty() || ((body[0] == '-' || body[0] == '+') && text[0] == '+'));
  bool syntax = signOk && !body.empty();
  size_t digits = 0;
  for (size_t i = (body.size() > 0 && body[0] == '-') ? 1 : 0; syntax && i < body.size(); ++i) {
    const char c = body[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (!(c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      syntax = false;  // no blanks, hex, inf or nan: only decimal numbers
    }
  }
  if (!syntax || digits == 0) {
    FUZZ_CHECK(!got.ok(), "{} read as {}", Quote(text), got.ok() ? *got : 0);
    return;
  }
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const bool whole = body.find_first_not_of("0123456789", body[0] == '-' ? 1 : 0) == std::string::npos;
  char* end = nullptr;
  errno = 0;
  if (whole) {
    const long long v = ::strtoll_l(body.c_str(), &end, 10, c);
    const bool ok = *end == '\0' && errno != ERANGE;
    FUZZ_CHECK(got.ok() == ok && (!ok || *got == v), "{}: expected {}, got {}", Quote(text),
               ok ? std::to_string(v) : "an error", got.ok() ? std::to_string(*got) : got.error().Text());
    return;
  }
  const double v = std::trunc(::strtod_l(body.c_str(), &end, c));
  const bool ok = *end == '\0' && std::isfinite(v) && v >= -0x1p63 && v < 0x1p63;
  FUZZ_CHECK(got.ok() == ok && (!ok || *got == static_cast<int64_t>(v)), "{}: expected {}, got {}", Quote(text),
             ok ? std::to_string(static_cast<int64_t>(v)) : "an error",
             got.ok() ? std::to_string(*got) : got.error().Text());
  if (!got.ok()) {
    FUZZ_CHECK(got.error().Text().find(Quote(text)) != std::string::npos, "error {} does not name {}",
               got.error().Text(), Quote(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = mailgauge::fuzz::Split<3>(mailgauge::fuzz::Text(data, size), '\0');
  writeFile("A", redirectLines(parts[1]));
  writeFile("B", redirectLines(parts[2]));

  const std::vector<std::string> given = lines(parts[0]);
  std::vector<std::string> args{kProg};
  bool plain = given.back().size() > 0;  // a file cannot end in an empty argument
  for (const auto& a : given) {
    args.push_back(redirect(a));
    plain = plain && !a.starts_with('@') && !a.starts_with('#') && !a.ends_with('\r');
    if (a.size() < 64) checkInteger(a);
  }
  const Run direct = parse(args);
  checkOutcome(direct.outcome);

  if (plain) {
    std::string file;
    for (size_t i = 1; i < args.size(); ++i) file += args[i] + "\n";
    writeFile("C", file);
    const Run viaFile = parse({kProg, "@" + dir() + "/C"});
    const auto& a = direct.outcome;
    const auto& b = viaFile.outcome;
    FUZZ_CHECK(
        a.Exit == b.Exit && a.Status == b.Status && a.Out == b.Out && a.Err == b.Err && direct.values == viaFile.values,
        "arguments file differs from the command line:\n  direct: exit={} status={} out={} err={} {}\n  "
        "file:   exit={} status={} out={} err={} {}",
        a.Exit, a.Status, Quote(a.Out), Quote(a.Err), direct.values, b.Exit, b.Status, Quote(b.Out), Quote(b.Err),
        viaFile.values);
  }
  return 0;
}
