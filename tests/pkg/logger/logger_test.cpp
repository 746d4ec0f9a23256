/*
 * Drives the process-wide logger through its public calls and checks what comes out at the far
 * end. Init sends lines to a writer, here one that keeps them in memory or a real file rotator
 * behind a checking wrapper; InitDefaultLog sends them to standard error, which the tests point at
 * a temporary file or a pseudo-terminal. Because the logger is shared state, a test sets it up
 * before logging, and the fixture puts the console set-up back afterwards.
 */
#include "pkg/logger/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "pkg/logger/filerotator.hpp"
#include "pkg/logger/output.hpp"
#include "support/temp_dir.hpp"

namespace mailgauge::logger {
namespace {

using testing::ReadFile;

// Keeps every line it is given; fails each write when told to.
class CaptureWriter : public Writer {
 public:
  utils::Result<size_t> Write(std::string_view line) override {
    // Stored before the failure check, so a line whose write fails is counted too.
    lines.emplace_back(line);
    if (fail) return *fail;
    return line.size();
  }
  std::vector<std::string> lines;
  std::optional<utils::Error> fail;
};

// Points fd at target for the life of the object.
class Redirect {
 public:
  // dup keeps the old target open under another number, since dup2 closes what fd referred to; the
  // destructor needs it to switch back.
  Redirect(int fd, int target) : fd_(fd), saved_(::dup(fd)) { ::dup2(target, fd); }
  ~Redirect() {
    ::dup2(saved_, fd_);
    ::close(saved_);
  }

 private:
  int fd_;
  int saved_;
};

// Collects what the process writes to fd while it lives.
class CaptureFd {
 public:
  explicit CaptureFd(int fd)
      : file_(::open(dir_.File("out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600)), redirect_(fd, file_) {}
  ~CaptureFd() { ::close(file_); }
  std::string Text() const { return ReadFile(dir_.File("out")); }

 private:
  // The order of these members matters: the directory must exist before the file is opened in it,
  // and the file before fd is pointed at it. Destruction runs the other way, so fd is restored
  // before the directory object goes.
  testing::TempDir dir_;
  int file_;
  Redirect redirect_;
};

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Keeps anything printed during the reset out of the test run's own output.
    CaptureFd quiet(STDERR_FILENO);
    InitDefaultLog();
  }
};

std::string LineSuffix(int line, const std::string& rest) { return fmt::format("  [{}:{}]: {}", __FILE__, line, rest); }

TEST_F(LoggerTest, LevelSelection) {
  struct Case {
    const char* text;
    Level want;
    const char* unknownShownAs;  // null when the text is a known level
  };
  // Case is ignored, but only exact names count: "warning" and "error" are unknown and fall back
  // to warn. The name is reported in lower case with non-ASCII letters untouched, so É stays while
  // RROR becomes rror.
  const Case cases[] = {
      {"INFO", Level::kInfo, nullptr},
      {"Info", Level::kInfo, nullptr},
      {"Warn", Level::kWarn, nullptr},
      {"DEBUG", Level::kDebug, nullptr},
      {"warning", Level::kWarn, "warning"},
      {"error", Level::kWarn, "error"},
      {"", Level::kWarn, ""},
      {"ÉRROR", Level::kWarn, "Érror"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto w = std::make_shared<CaptureWriter>();
    Init(w, c.text);
    EXPECT_EQ(GetLevel(), c.want);
    if (c.unknownShownAs == nullptr) {
      EXPECT_TRUE(w->lines.empty());
    } else {
      ASSERT_EQ(w->lines.size(), 2u);
      const std::string first = fmt::format("]:  unknown log level: {}, use default level: warn\n", c.unknownShownAs);
      EXPECT_EQ(w->lines[0].rfind("[WARNING] ", 0), 0u) << w->lines[0];
      EXPECT_TRUE(w->lines[0].ends_with(first)) << w->lines[0];
      EXPECT_TRUE(w->lines[1].ends_with("]:  support level is [debug,info,warn]\n")) << w->lines[1];
    }

    // Drops the two lines about an unknown level, which would otherwise upset the count below.
    w->lines.clear();
    Error("e");
    Warn("w");
    Info("i");
    Debug("d");
    // Error and Warn pass at each of the three levels, Info adds one at info, and Debug makes four
    // at debug.
    const size_t passed = c.want == Level::kWarn ? 2 : c.want == Level::kInfo ? 3 : 4;
    EXPECT_EQ(w->lines.size(), passed);
  }
}

TEST_F(LoggerTest, FileLinesNameTheCallerAndKeepRenderableFields) {
  auto w = std::make_shared<CaptureWriter>();
  Init(w, "info");

  // The expected numbers are offsets from these declarations, so inserting or rewrapping a line
  // between them and the calls breaks the test.
  const int line1 = __LINE__ + 1;
  Infof("Listening on {} for {}", "0.0.0.0:9107", utils::FormatDuration(std::chrono::seconds(90)));
  const int line2 = __LINE__ + 2;  // the line of the logging call itself
  WithFields({{"method", std::string("GET")}, {"path", std::string("/healthz")}, {"error", utils::Error("boom")}})
      .Error("Failed to write healthz response to client");

  ASSERT_EQ(w->lines.size(), 2u);
  const std::regex head(R"(^\[INFO\] \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)  \[)");
  EXPECT_TRUE(std::regex_search(w->lines[0], head)) << w->lines[0];
  EXPECT_TRUE(w->lines[0].ends_with(LineSuffix(line1, " Listening on 0.0.0.0:9107 for 1m30s\n"))) << w->lines[0];
  EXPECT_EQ(w->lines[1].rfind("[ERROR] ", 0), 0u);
  // The error field is missing from the expected text because file lines leave out errors.
  EXPECT_TRUE(w->lines[1].ends_with(
      LineSuffix(line2, "method=GET path=/healthz  Failed to write healthz response to client\n")))
      << w->lines[1];
}

TEST_F(LoggerTest, LogOutputPrintsAsIsAndLogsFromItsOwnSource) {
  // The source path is whatever the compiler was given: absolute from CMake, relative through a compiler cache.
  auto w = std::make_shared<CaptureWriter>();
  Init(w, "info");
  std::string out;
  {
    CaptureFd stdoutCapture(STDOUT_FILENO);
    LogOutput("Shutting down server...");
    // Read while the capture is still in place, so the text must already have reached the
    // descriptor and not sit in a buffer.
    out = stdoutCapture.Text();
  }
  EXPECT_EQ(out, "Shutting down server...");
  ASSERT_EQ(w->lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(w->lines[0],
                                std::regex(R"(  \[\S*/pkg/logger/output\.cpp:\d+\]:  Shutting down server\.\.\.\n$)")))
      << w->lines[0];
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStandardErrorForEachLine) {
  auto w = std::make_shared<CaptureWriter>();
  w->fail = utils::Error("open /var/log/x/mailgauge.log: permission denied");
  Init(w, "info");
  CaptureFd err(STDERR_FILENO);
  Info("one");
  Warn("two");
  EXPECT_EQ(w->lines.size(), 2u);
  EXPECT_EQ(err.Text(),
            "Failed to write to log, open /var/log/x/mailgauge.log: permission denied\n"
            "Failed to write to log, open /var/log/x/mailgauge.log: permission denied\n");
}

TEST_F(LoggerTest, ConsoleSetUpIsPlainWhenStandardErrorIsNotATerminal) {
  // Colour is decided by the descriptor alone.
  ::setenv("CLICOLOR_FORCE", "1", 1);
  ::setenv("FORCE_COLOR", "1", 1);
  // Must come before InitDefaultLog, so that the set-up finds a regular file on standard error.
  CaptureFd err(STDERR_FILENO);
  InitDefaultLog();
  Info("Starting mailgauge 1.0.0\n");
  Debug("hidden");
  WithFields({{"path", std::string("/x")}}).Warn("Ready");
  ::unsetenv("CLICOLOR_FORCE");
  ::unsetenv("FORCE_COLOR");
  EXPECT_EQ(err.Text(), "level=info msg=\"Starting mailgauge 1.0.0\\n\"\nlevel=warning msg=Ready path=/x\n");
}

TEST_F(LoggerTest, ConsoleSetUpIsColouredOnATerminal) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  // Raw mode turns off output processing; otherwise the terminal would change "\n" to "\r\n" and
  // the comparison would fail.
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  {
    Redirect r(STDERR_FILENO, slave);
    InitDefaultLog();
    Info("Starting mailgauge 1.0.0\n");
  }
  // The message has 24 characters once its newline is removed, so 20 spaces bring it to 44.
  const std::string want = "\x1b[36mINFO\x1b[0m Starting mailgauge 1.0.0" + std::string(20, ' ') + " \n";
  std::string got;
  char buf[256];
  pollfd p{master, POLLIN, 0};
  // The text may arrive in pieces, so reading goes on until enough has come. The 5 s limit makes
  // missing output a failed comparison, not a hang. The slave stays open meanwhile, because
  // reading a master whose slave is closed can fail.
  while (got.size() < want.size() && ::poll(&p, 1, 5000) == 1) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(slave);
  ::close(master);
  EXPECT_EQ(got, want);
}

// Many threads logging at once: each line reaches the output whole, in one write,
// and the output is never entered twice at the same time.
TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  class Probe : public Writer {
   public:
    explicit Probe(std::shared_ptr<Writer> next) : next_(std::move(next)) {}
    utils::Result<size_t> Write(std::string_view line) override {
      // fetch_add returns the count before this call, so anything but 0 means another thread is
      // still inside Write.
      if (inside_.fetch_add(1) != 0) overlaps.fetch_add(1);
      // The first newline must also be the last character, which catches both a line without an
      // ending and two lines joined in one write.
      if (line.find('\n') != line.size() - 1) torn.fetch_add(1);
      auto r = next_->Write(line);
      inside_.fetch_sub(1);
      return r;
    }
    std::atomic<int> overlaps{0}, torn{0};

   private:
    std::shared_ptr<Writer> next_;
    std::atomic<int> inside_{0};
  };

  testing::TempDir dir;
  const std::string path = dir.File("mailgauge.log");
  // The limits keep all output in one file, the only one read back: 3,200 lines would have to
  // average over 3,125 bytes to pass 10,000,000.
  auto probe = std::make_shared<Probe>(NewFileRotator(path, 10'000'000, std::chrono::hours(1)));
  Init(probe, "info");

  constexpr int kThreads = 8, kLines = 400;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Holds each thread until all eight have arrived, so that their writes really compete.
      start.arrive_and_wait();
      // The changing length, 0 to 49 trailing x, gives neighbouring lines different sizes.
      for (int i = 0; i < kLines; ++i)
        Infof("worker {} line {} {}", t, i, std::string(static_cast<size_t>(i % 50), 'x'));
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_EQ(probe->overlaps.load(), 0);
  EXPECT_EQ(probe->torn.load(), 0);
  std::istringstream in(ReadFile(path));
  const std::regex shape(R"(^\[INFO\] \S+  \[\S+:\d+\]:  worker (\d+) line (\d+) x*$)");
  std::set<std::pair<int, int>> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
  }
  // Each pair of thread and line number is unique, so a lost line leaves the set short of 8 * 400
  // = 3,200.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace mailgauge::logger
