#include "pkg/logger/filerotator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>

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

}  // namespace
}  // namespace mailgauge::logger
