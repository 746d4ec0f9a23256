/*
 * Checks the process metrics against a made-up process file system in a temp directory, and once
 * against the real one. The tests write stat, status, statm and descriptor entries, run the
 * collector on that root, and compare names, order and values in a recording sink. Sources under
 * "self" can drop out one by one, while the last three metrics are sent in any case. The resource
 * limit is not faked, so its expected value is asked from the system during the test.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/metrics/dovecot.hpp"
#include "internal/metrics/process_metrics.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace mailgauge::metrics {
namespace {

using mailgauge::testing::RecordingSink;

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// A process file system of our own under a temp dir, for this test process's pid.
struct FakeProc {
  // Both directories exist from the start, so a test that writes no descriptors still gets an
  // open-fds sample.
  FakeProc() {
    fs::create_directories(root.Path() / "self" / "fd");
    fs::create_directories(pidDir());
  }
  fs::path pidDir() const { return root.Path() / std::to_string(::getpid()); }
  void Write(const std::string& rel, const std::string& text) const { testing::WriteFile(root.File(rel), text); }
  void SetFds(int n) const {
    for (int i = 0; i < n; ++i) Write("self/fd/" + std::to_string(i), "");
  }
  // Sets the modification time of the pid directory, from which the start time is read. Call it
  // after the last file is created in that directory, because adding an entry changes the time
  // again.
  void SetStartTime(time_t sec, long nsec) const {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, pidDir().c_str(), times, 0), 0);
  }
  // A stat line of 52 fields whose fields 14 and 15 are utime and stime.
  static std::string StatLine(const std::string& utime, const std::string& stime) {
    std::string line = "4242 (mailgauge) S";
    for (int field = 4; field <= 52; ++field) {
      line += ' ';
      line += field == 14 ? utime : field == 15 ? stime : std::to_string(field);
    }
    return line + "\n";
  }

  testing::TempDir root;
};

// In the order of sending; the tests use the positions as indexes, and those from 3 on are the
// metrics that do not depend on files under "self".
const std::string kProcess[] = {
    "custom_process_cpu_seconds_total", "custom_process_resident_memory_bytes", "custom_process_open_fds",
    "custom_process_max_fds",           "custom_process_virtual_memory_bytes",  "custom_process_start_time_seconds"};

RecordingSink collectProcess(const FakeProc& proc) {
  const ProcessCollector collector(proc.root.Path().string());
  RecordingSink sink;
  collector.Collect(sink);
  return sink;
}

TEST(ProcessMetricsTest, ValuesFromProcessFiles) {
  FakeProc proc;
  proc.Write("self/stat", FakeProc::StatLine("250", "50"));
  proc.Write("self/status", "Name:\tmailgauge\nVmPeak:\t  99999 kB\nVmRSS:\t   10240 kB\nThreads:\t3\n");
  proc.SetFds(4);
  proc.Write(std::to_string(::getpid()) + "/statm", "2048 300 100 10 0 200 0\n");
  proc.SetStartTime(1700000000, 900000000);

  const RecordingSink sink = collectProcess(proc);
  ASSERT_EQ(sink.Names(), Lines(std::begin(kProcess), std::end(kProcess)));
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  // CPU time is 250 + 50 ticks at 100 per second, which is 3. Memory is 10240 kB times 1024, or
  // 10485760. The limit goes through int64_t, so an unlimited one reads as -1. The start time
  // drops its 0.9 s.
  const double want[] = {3,
                         10485760,
                         4,
                         static_cast<double>(static_cast<int64_t>(rl.rlim_cur)),
                         2048.0 * static_cast<double>(::sysconf(_SC_PAGESIZE)),
                         1700000000};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(kProcess[i]);
    EXPECT_EQ(sink.samples[i].value, want[i]);
    EXPECT_EQ(sink.samples[i].type, i == 0 ? prom::ValueType::kCounter : prom::ValueType::kGauge);
    EXPECT_TRUE(sink.samples[i].labelNames.empty());
  }
}

TEST(ProcessMetricsTest, MissingOrOddSourcesLeaveOutOnlyTheirMetric) {
  struct Case {
    std::string name;
    std::string stat, status;  // "-": file absent
    bool fdDir;
    Lines sent;
  };
  const std::string cpu = kProcess[0], rss = kProcess[1], fds = kProcess[2];
  // A missing or short source removes its own metric and leaves the others in place. VmRSS must
  // stand at the start of a line, and each such line sends a sample, so two lines give two.
  const Case cases[] = {
      {"no VmRSS line", FakeProc::StatLine("1", "1"), "VmSize:\t5 kB\n", true, {cpu, fds}},
      {"VmRSS only as a prefix elsewhere", FakeProc::StatLine("1", "1"), " VmRSS:\t5 kB\n", true, {cpu, fds}},
      {"two VmRSS lines", FakeProc::StatLine("1", "1"), "VmRSS: 1 kB\nVmRSS: 2 kB\n", true, {cpu, rss, rss, fds}},
      {"nothing readable", "-", "-", false, {}},
      {"stat line too short", "1 (x) S 4\n", "VmRSS: 1 kB\n", true, {rss, fds}},
      {"empty stat file", "", "-", true, {fds}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    if (c.stat != "-") proc.Write("self/stat", c.stat);
    if (c.status != "-") proc.Write("self/status", c.status);
    // fs::remove takes away only an empty directory, which holds here because no descriptors were
    // written.
    if (!c.fdDir) fs::remove(proc.root.Path() / "self" / "fd");
    Lines want = c.sent;
    want.insert(want.end(), std::begin(kProcess) + 3, std::end(kProcess));  // always sent
    EXPECT_EQ(collectProcess(proc).Names(), want);
  }
}

TEST(ProcessMetricsTest, FieldsThatAreNotNumbersCountAsZero) {
  FakeProc proc;
  // The bad utime counts as 0 and stime still adds its 50 ticks, hence 0.5 below.
  proc.Write("self/stat", FakeProc::StatLine("x", "50"));
  proc.Write("self/status", "VmRSS:\tlots kB\n");
  proc.Write(std::to_string(::getpid()) + "/statm", "-5 1 1\n");
  const RecordingSink sink = collectProcess(proc);
  ASSERT_EQ(sink.Lines().size(), 6u);
  EXPECT_EQ(sink.samples[0].value, 0.5);
  EXPECT_EQ(sink.samples[1].value, 0);
  EXPECT_EQ(sink.samples[4].value, 0);  // statm field 1 is no unsigned number
  // No start time was set here, so the expected value is read from the same directory.
  EXPECT_EQ(sink.samples[5].value, getProcessStartTime(::getpid(), proc.root.Path().string()));
}

TEST(ProcessMetricsTest, MissingPidFilesGiveZero) {
  testing::TempDir empty;
  EXPECT_EQ(getProcessMemory(::getpid(), empty.Path().string()), 0u);
  EXPECT_EQ(getProcessStartTime(::getpid(), empty.Path().string()), 0);
}

// Counted on the real process: the two process files are still open while the
// descriptors are listed, and the listing's own descriptor is counted too.
TEST(ProcessMetricsTest, OpenFdsCountsTheProcessFilesHeldOpen) {
  // Skips names that begin with a dot, which leaves out "." and "..".
  auto countFds = [] {
    DIR* dir = ::opendir("/proc/self/fd");
    double n = 0;
    while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
    ::closedir(dir);
    return n;
  };
  const ProcessCollector collector;
  RecordingSink sink;
  const double at_rest = countFds();  // includes its own listing descriptor
  collector.Collect(sink);
  ASSERT_EQ(sink.Names(), Lines(std::begin(kProcess), std::end(kProcess)));
  // Both counts include one descriptor for the listing itself, so the difference is just the two
  // process files held open.
  EXPECT_EQ(sink.samples[2].value, at_rest + 2);
  EXPECT_EQ(countFds(), at_rest) << "process files must be closed again";
}

}  // namespace
}  // namespace mailgauge::metrics
