#include "pkg/logger/filerotator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "support/temp_dir.hpp"

namespace mailgauge::logger {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using detail::RotatorProbe;
using testing::ReadFile;
using testing::WriteFile;

constexpr int64_t kTenMB = 10'000'000;
constexpr utils::Duration kWeek = 168h;
const Time kNow{std::chrono::seconds(1'700'000'000)};

// Both clocks stand still until a test moves them.
struct FakeClock {
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
  Time wall = kNow;

  detail::RotatorClock Hook() {
    return {[this] { return mono; }, [this] { return wall; }};
  }
};

class FileRotatorTest : public ::testing::Test {
 protected:
  std::shared_ptr<FileRotator> Make(int64_t maxSize, utils::Duration maxAge = kWeek) {
    return detail::NewFileRotator(path_, maxSize, maxAge, clock_.Hook());
  }
  // Writes and expects success.
  void Put(FileRotator& r, const std::string& line) {
    auto n = r.Write(line);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(*n, line.size());
  }
  std::string Backup(int i) const { return path_ + "." + std::to_string(i); }

  testing::TempDir dir_;
  std::string path_ = dir_.File("mailgauge.log");
  FakeClock clock_;
};

void SetMtime(const std::string& path, Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

TEST_F(FileRotatorTest, CreatesMissingDirectoriesAndFirstFile) {
  path_ = dir_.File("a/b/c/mailgauge.log");
  auto r = Make(kTenMB);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("a/b/c").c_str(), &st), 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_FALSE(fs::exists(path_));  // nothing is opened before the first write

  Put(*r, "first line\n");
  EXPECT_EQ(ReadFile(path_), "first line\n");
  EXPECT_EQ(RotatorProbe::Size(*r), 11);
  EXPECT_EQ(RotatorProbe::LogPath(*r, 3), path_ + ".3");
}

TEST_F(FileRotatorTest, ExistingFileIsAppendedOrRotatedByItsSizeAndAge) {
  struct Case {
    const char* name;
    size_t existing;
    utils::Duration age;  // of the file's modification time
    int64_t maxSize;
    bool rotated;
  };
  const Case cases[] = {
      {"small and recent: appended", 5000, 1h, kTenMB, false},
      {"older than max age: rotated", 5000, kWeek + 1s, kTenMB, true},
      {"exactly max age: appended", 5000, kWeek, kTenMB, false},
      {"larger than max size: rotated", 5000, 1h, 4999, true},
      {"exactly max size: appended", 5000, 1h, 5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Backup(1));
    const std::string old(c.existing, 'o');
    WriteFile(path_, old);
    SetMtime(path_, kNow - c.age);
    auto r = Make(c.maxSize);
    Put(*r, "new\n");
    if (c.rotated) {
      EXPECT_EQ(ReadFile(Backup(1)), old);
      EXPECT_EQ(ReadFile(path_), "new\n");
      EXPECT_EQ(RotatorProbe::Size(*r), 4);
    } else {
      EXPECT_FALSE(fs::exists(Backup(1)));
      EXPECT_EQ(ReadFile(path_), old + "new\n");
      EXPECT_EQ(RotatorProbe::Size(*r), static_cast<int64_t>(c.existing) + 4);
    }
  }
}

TEST_F(FileRotatorTest, EveryWriteGoesToTheCurrentEndOfTheFile) {
  // logrotate's copytruncate empties the live file under the writer, and another
  // process may append to it: the next line lands after that, with no gap of NULs
  // where the old end was, and overwrites nothing.
  struct Case {
    const char* name;
    std::optional<utils::Duration> existing;  // age of a file there before; none: no file
  };
  const Case cases[] = {
      {"a file it created", std::nullopt},
      {"a file that was there", 1h},
      {"the fresh file of a rotation", kWeek + 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    fs::remove(Backup(1));
    if (c.existing) {
      WriteFile(path_, "old\n");
      SetMtime(path_, kNow - *c.existing);
    }
    auto r = Make(kTenMB);
    Put(*r, "first line of some length\n");
    fs::resize_file(path_, 0);
    {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "other\n", 6), 6);
      ::close(fd);
    }
    Put(*r, "next\n");
    EXPECT_EQ(ReadFile(path_), "other\nnext\n");
  }
}

TEST_F(FileRotatorTest, SizeLimitIsStrictAndCheckedBeforeTheWrite) {
  auto r = Make(10);
  Put(*r, "aaaa\n");
  Put(*r, "bbbb\n");  // now exactly at the limit
  Put(*r, "cccc\n");  // not rotated at the limit: appended past it
  EXPECT_FALSE(fs::exists(Backup(1)));
  Put(*r, "dddd\n");
  EXPECT_EQ(ReadFile(Backup(1)), "aaaa\nbbbb\ncccc\n");
  EXPECT_EQ(ReadFile(path_), "dddd\n");
}

TEST_F(FileRotatorTest, AgeOfAFileItCreatedRunsOnTheMonotonicClock) {
  auto r = Make(kTenMB, 1h);
  Put(*r, "1\n");
  clock_.wall += 48h;  // a wall-clock jump means nothing for a file the rotator started
  clock_.mono += 1h;
  Put(*r, "2\n");
  EXPECT_FALSE(fs::exists(Backup(1)));
  clock_.mono += 1ns;
  Put(*r, "3\n");
  EXPECT_EQ(ReadFile(Backup(1)), "1\n2\n");
  EXPECT_EQ(ReadFile(path_), "3\n");
  clock_.mono += 1h;
  Put(*r, "4\n");  // the new period started at the rotation
  EXPECT_EQ(ReadFile(path_), "3\n4\n");
}

TEST_F(FileRotatorTest, ZeroMaxSizeKeepsOneLinePerFileAndFiveFiles) {
  auto r = Make(0);
  for (int i = 1; i <= 7; ++i) Put(*r, "line" + std::to_string(i) + "\n");
  EXPECT_EQ(ReadFile(path_), "line7\n");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(ReadFile(Backup(i)), "line" + std::to_string(7 - i) + "\n") << i;
  EXPECT_FALSE(fs::exists(Backup(5)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 5);
}

TEST_F(FileRotatorTest, GapsInBackupNumbersStay) {
  WriteFile(path_, "live");
  WriteFile(Backup(1), "one");
  WriteFile(Backup(3), "three");
  SetMtime(path_, kNow);
  auto r = Make(0);
  Put(*r, "x\n");
  EXPECT_EQ(ReadFile(Backup(1)), "live");
  EXPECT_EQ(ReadFile(Backup(2)), "one");
  EXPECT_FALSE(fs::exists(Backup(3)));
  EXPECT_EQ(ReadFile(Backup(4)), "three");
  EXPECT_EQ(ReadFile(path_), "x\n");
}

// Whatever happens to the file or its directory from outside, a failed rotation
// costs that one line and logging resumes with the next.
TEST_F(FileRotatorTest, LoggingResumesAfterTheLiveFileOrDirectoryVanishes) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> breakIt;
  };
  const Case cases[] = {
      {"live file deleted", [](const std::string& p) { fs::remove(p); }},
      {"live file renamed", [](const std::string& p) { fs::rename(p, p + ".moved"); }},
      {"directory removed", [](const std::string& p) { fs::remove_all(fs::path(p).parent_path()); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    path_ = dir_.File("case" + std::to_string(++n) + "/logs/mailgauge.log");
    auto r = Make(0);
    Put(*r, "a\n");
    c.breakIt(path_);

    auto lost = r->Write("b\n");
    ASSERT_FALSE(lost.ok());
    EXPECT_NE(lost.error().Text().find("rename " + path_ + " " + path_ + ".1: no such file or directory"),
              std::string::npos)
        << lost.error().Text();
    EXPECT_FALSE(RotatorProbe::HasLiveFile(*r));

    Put(*r, "c\n");  // the live path is opened afresh, without a pointless rotation
    EXPECT_EQ(ReadFile(path_), "c\n");
    EXPECT_FALSE(fs::exists(path_ + ".1"));
    Put(*r, "d\n");  // and rotation works again
    EXPECT_EQ(ReadFile(path_ + ".1"), "c\n");
    EXPECT_EQ(ReadFile(path_), "d\n");
  }
}

// A file deleted or moved away from outside, without a rotation of ours to notice
// it, stops taking lines within a second: the path is opened afresh, so lines
// stop going into a file nobody can find.
TEST_F(FileRotatorTest, LinesFollowTheLogPathWhenItNamesAnotherFileOrNone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> moveIt;
    const char* kept;  // what the moved file holds, at path + ".old"; null when gone
  };
  const Case cases[] = {
      {"deleted", [](const std::string& p) { fs::remove(p); }, nullptr},
      {"renamed away, a new file made (logrotate's create)",
       [](const std::string& p) {
         fs::rename(p, p + ".old");
         WriteFile(p, "");
       },
       "a\nb\n"},
      {"renamed away, nothing made", [](const std::string& p) { fs::rename(p, p + ".old"); }, "a\nb\n"},
      {"folder removed and made again",
       [](const std::string& p) {
         fs::remove_all(fs::path(p).parent_path());
         fs::create_directory(fs::path(p).parent_path());
       },
       nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    path_ = dir_.File("follow" + std::to_string(++n) + "/logs/mailgauge.log");
    auto r = Make(kTenMB);
    Put(*r, "a\n");
    c.moveIt(path_);
    Put(*r, "b\n");  // within the second: still the open file
    clock_.mono += 1s;
    Put(*r, "c\n");
    Put(*r, "d\n");
    EXPECT_EQ(ReadFile(path_), "c\nd\n");
    if (c.kept != nullptr) {
      EXPECT_EQ(ReadFile(path_ + ".old"), c.kept);
    }
  }
}

TEST_F(FileRotatorTest, UnopenablePathFailsEachWriteUntilItIsFixed) {
  WriteFile(dir_.File("blocker"), "");
  path_ = dir_.File("blocker/mailgauge.log");
  auto r = Make(kTenMB);
  for (int i = 0; i < 2; ++i) {
    auto res = r->Write("x\n");
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Text(), "stat " + path_ + ": not a directory");
  }
  fs::remove(dir_.File("blocker"));
  Put(*r, "y\n");
  EXPECT_EQ(ReadFile(path_), "y\n");
}

// A write that fails for want of space keeps the file: later lines land in it
// once there is room again. The file-size limit stands in for a full disk.
TEST_F(FileRotatorTest, FailedWriteKeepsTheFile) {
  auto r = Make(kTenMB);
  Put(*r, "a\n");

  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  auto full = r->Write("lost\n");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Text(), "write " + path_ + ": file too large");
  EXPECT_TRUE(RotatorProbe::HasLiveFile(*r));
  EXPECT_EQ(RotatorProbe::Size(*r), 2);
  Put(*r, "c\n");
  EXPECT_EQ(ReadFile(path_), "a\nc\n");
  EXPECT_FALSE(fs::exists(Backup(1)));
}

// The kind of thing at a path, without following a symbolic link.
mode_t KindAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

// Drains what a FIFO holds.
std::string Drain(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Both limits are exceeded at every write (size 0, and the file's period long
// over), so a regular file would be rotated before each line; what is not a
// regular file named by the path itself is written to as it is and never moved.
TEST_F(FileRotatorTest, OnlyARegularFileNamedByThePathIsRotated) {
  struct Case {
    const char* name;
    // Puts the thing at dir/mailgauge.log; returns a descriptor to read the lines
    // back from, -1 when there is none, -2 when the thing cannot be made here.
    std::function<int(const std::string& dir, const std::string& path)> make;
    mode_t kind;                    // what the path must still be
    const char* target;             // the file the lines land in when it is not the path, or ""
    bool swapAfterFirst;            // the thing takes the place of a regular file after the first line
    std::set<std::string> entries;  // everything in dir afterwards
  };
  const Case cases[] = {
      {"FIFO with a reader",
       [](const std::string&, const std::string& p) {
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
       },
       S_IFIFO,
       "",
       false,
       {"mailgauge.log"}},
      {"character device",
       [](const std::string&, const std::string& p) {
         return ::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? -1 : -2;  // /dev/null's numbers
       },
       S_IFCHR,
       "",
       false,
       {"mailgauge.log"}},
      {"symbolic link to a regular file",
       [](const std::string& d, const std::string& p) {
         WriteFile(d + "/target.log", "");
         fs::create_symlink(d + "/target.log", p);
         return -1;
       },
       S_IFLNK,
       "target.log",
       false,
       {"mailgauge.log", "target.log"}},
      {"dangling symbolic link: its target is created",
       [](const std::string& d, const std::string& p) {
         fs::create_symlink(d + "/target.log", p);
         return -1;
       },
       S_IFLNK,
       "target.log",
       false,
       {"mailgauge.log", "target.log"}},
      {"symbolic link to a FIFO",
       [](const std::string& d, const std::string& p) {
         EXPECT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
         fs::create_symlink(d + "/fifo", p);
         return ::open((d + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
       },
       S_IFLNK,
       "",
       false,
       {"mailgauge.log", "fifo"}},
      {"regular file replaced by a symbolic link while in use",
       [](const std::string& d, const std::string& p) {
         WriteFile(d + "/target.log", "");
         fs::remove(p);
         fs::create_symlink(d + "/target.log", p);
         return -1;
       },
       S_IFLNK,
       "target.log",
       true,
       {"mailgauge.log", "target.log"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.File("case" + std::to_string(++n));
    fs::create_directory(dir);
    path_ = dir + "/mailgauge.log";
    clock_.wall = std::chrono::system_clock::now() + 2 * kWeek;
    int reader = c.swapAfterFirst ? -1 : c.make(dir, path_);
    if (reader == -2) {
      std::printf("[  SKIPPED ] %s: cannot be made here\n", c.name);
      continue;
    }
    auto r = Make(0);
    Put(*r, "one\n");
    if (c.swapAfterFirst) reader = c.make(dir, path_);
    Put(*r, "two\n");
    Put(*r, "three\n");

    EXPECT_EQ(KindAt(path_), c.kind);
    const std::string expected = c.swapAfterFirst ? "two\nthree\n" : "one\ntwo\nthree\n";
    if (reader >= 0) {
      EXPECT_EQ(Drain(reader), expected);
    }
    if (*c.target != '\0') {
      EXPECT_EQ(ReadFile(dir + "/" + c.target), expected);
    }
    std::set<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir)) entries.insert(e.path().filename().string());
    EXPECT_EQ(entries, c.entries);
    if (reader >= 0) ::close(reader);
  }
}

// Runs r.Write(line) on its own thread; when it has not returned within 5 s,
// calls release (which must unblock it) and records the fault.
utils::Result<size_t> WriteOrRelease(FileRotator& r, const std::string& line, const std::function<void()>& release) {
  auto done = std::async(std::launch::async, [&] { return r.Write(line); });
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "Write blocked";
    release();
  }
  return done.get();
}

// A FIFO as the log: lines flow while a reader is there; without one, or with one
// that stopped reading, a line is dropped with an error and logging never blocks.
TEST_F(FileRotatorTest, FifoNeverBlocksTheWriter) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  auto r = Make(kTenMB);
  int reader = -1;
  const auto openReader = [&] { reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK); };

  auto res = WriteOrRelease(*r, "nobody\n", openReader);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "open " + path_ + ": no such device or address");

  if (reader < 0) openReader();
  Put(*r, "read\n");
  EXPECT_EQ(Drain(reader), "read\n");

  // A reader that stops reading: the pipe fills, then lines are dropped.
  const std::string chunk(1000, 'x');
  utils::Result<size_t> full = size_t{0};
  for (int i = 0; i < 200 && full.ok(); ++i) full = WriteOrRelease(*r, chunk, [&] { Drain(reader); });
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Text(), "write " + path_ + ": resource temporarily unavailable");
  Drain(reader);
  Put(*r, "again\n");
  EXPECT_EQ(Drain(reader), "again\n");

  // A line longer than the FIFO holds is written in part, then waits for the
  // reader to make room for the rest instead of leaving it cut.
  const std::string longLine(200'000, 'l');
  std::string got;
  std::thread slowReader([&] {
    while (got.size() < longLine.size()) {
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      got += Drain(reader);
    }
  });
  Put(*r, longLine);
  slowReader.join();
  EXPECT_TRUE(got == longLine) << "the reader got " << got.size() << " of " << longLine.size() << " bytes";

  // The reader leaves: a line is lost, and the path is opened afresh for a new one.
  ::close(reader);
  reader = -1;
  EXPECT_FALSE(r->Write("gone\n").ok());
  EXPECT_FALSE(WriteOrRelease(*r, "still gone\n", openReader).ok());
  if (reader < 0) openReader();
  Put(*r, "back\n");
  EXPECT_EQ(Drain(reader), "back\n");
  ::close(reader);
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace mailgauge::logger
