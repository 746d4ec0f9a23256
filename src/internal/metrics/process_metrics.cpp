/*
 * Gathers CPU time, memory, descriptor figures and start time of the running process anew on each
 * Collect. CollectProcessFiles reads the entries under self and sends nothing for one it cannot
 * open. The other three values come from helpers that return 0 on failure, and Collect sends that
 * 0 as a gauge. FileSource lets the line reader work on an open descriptor, so stat and status are
 * split the same way as a statistics reply.
 */
#include "internal/metrics/process_metrics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "internal/metrics/line_reader.hpp"
#include "internal/metrics/value_parser.hpp"
#include "pkg/utils/fd.hpp"
#include "pkg/utils/file.hpp"

namespace mailgauge::metrics {
namespace {

// A file read with plain read(2); the descriptor stays its owner's.
class FileSource : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  utils::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      // A 0 from read(2) at the end of the file is also what ByteSource uses for the end of the
      // stream, so it passes through unchanged.
      if (got >= 0) return static_cast<size_t>(got);
      // EINTR means a signal arrived before any byte was read, so the loop tries again instead of
      // ending the file early.
      if (errno != EINTR) return utils::Error("read: " + utils::ErrnoText(errno));
    }
  }

 private:
  int fd_;
};

// A number field, or 0 when it is not one.
double valueOrZero(std::string_view field) {
  auto v = ParseValue(field);
  return v.ok() ? *v : 0;
}

// A metric that cannot be built is dropped silently, so one failure does not keep the others from
// being sent.
void sendPlain(prom::MetricSink& sink, const prom::Desc& desc, prom::ValueType type, double value) {
  if (auto m = prom::NewConstMetric(desc, type, value); m.ok()) sink.Send(*m);
}

}  // namespace

ProcessCollector::ProcessCollector(std::string proc_root)
    : proc_root_(std::move(proc_root)),
      processCPUDesc_("custom_process_cpu_seconds_total", "Total user and system CPU time spent in seconds (custom).",
                      {}),
      processMemoryDesc_("custom_process_resident_memory_bytes", "Resident memory size in bytes (custom).", {}),
      processFDDesc_("custom_process_open_fds", "Number of open file descriptors (custom).", {}),
      maxFDs_("custom_process_max_fds", "Maximum number of open file descriptors (custom).", {}),
      virtualMemory_("custom_process_virtual_memory_bytes", "Virtual memory size in bytes (custom).", {}),
      startTime_("custom_process_start_time_seconds", "Start time of the process since unix epoch in seconds (custom).",
                 {}) {}

void ProcessCollector::Describe(prom::DescSink& sink) const {
  for (const prom::Desc* d :
       {&processCPUDesc_, &processMemoryDesc_, &processFDDesc_, &maxFDs_, &virtualMemory_, &startTime_}) {
    sink.Send(*d);
  }
}

void ProcessCollector::Collect(prom::MetricSink& sink) const {
  CollectProcessFiles(proc_root_, processCPUDesc_, processMemoryDesc_, processFDDesc_, sink);
  // Asked on each collection, not stored, so a process forked after construction reports on
  // itself.
  const int pid = static_cast<int>(::getpid());
  const int64_t max_fds = countOpenFiles(pid);
  const uint64_t virtual_bytes = getProcessMemory(pid, proc_root_);
  const double start_time = getProcessStartTime(pid, proc_root_);
  for (const auto& [desc, value] :
       {std::pair{&maxFDs_, static_cast<double>(max_fds)},
        std::pair{&virtualMemory_, static_cast<double>(virtual_bytes)}, std::pair{&startTime_, start_time}}) {
    sendPlain(sink, *desc, prom::ValueType::kGauge, value);
  }
}

void CollectProcessFiles(const std::string& proc_root, const prom::Desc& cpu, const prom::Desc& memory,
                         const prom::Desc& fds, prom::MetricSink& sink) {
  // Shared by both files below. Its views point into the current reader's buffer, so they are used
  // before the next line is read and refilled by the next split.
  std::vector<std::string_view> fields;

  // Both files stay open until the descriptor listing below, which therefore counts them.
  const utils::UniqueFd stat_fd(::open((proc_root + "/self/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (stat_fd.valid()) {
    FileSource src(stat_fd.get());
    LineReader lines(src);
    // Fields 14 and 15: user and system time in ticks of a 100 Hz clock. A line too
    // short to hold them gives no basis for a value, so the metric is left out.
    if (auto line = lines.Next()) {
      SplitSpaceFields(*line, fields);
      if (fields.size() >= 15) {
        // Index 13 is field 14. With 250 user and 50 system ticks the sum is 300, sent as 3
        // seconds; a field that is no number adds 0.
        sendPlain(sink, cpu, prom::ValueType::kCounter, (valueOrZero(fields[13]) + valueOrZero(fields[14])) / 100);
      }
    }
  }

  const utils::UniqueFd status_fd(::open((proc_root + "/self/status").c_str(), O_RDONLY | O_CLOEXEC));
  if (status_fd.valid()) {
    FileSource src(status_fd.get());
    LineReader lines(src);
    while (auto line = lines.Next()) {
      if (!line->starts_with("VmRSS:")) continue;
      SplitSpaceFields(*line, fields);
      if (fields.size() >= 2) {
        // The kernel states this size in units of 1024 bytes: "VmRSS: 2048 kB" splits into three
        // fields, and the second gives 2048 * 1024 = 2,097,152 bytes.
        sendPlain(sink, memory, prom::ValueType::kGauge, valueOrZero(fields[1]) * 1024);
      }
    }
  }

  // On a real /proc the listing also shows the descriptor that opendir holds, so the count
  // includes it besides the two files above.
  if (DIR* dir = ::opendir((proc_root + "/self/fd").c_str())) {
    double count = 0;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") ++count;
    }
    ::closedir(dir);
    sendPlain(sink, fds, prom::ValueType::kGauge, count);
  }
}

int64_t countOpenFiles(int /*pid*/) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  // An unlimited soft limit reads as -1, as the signed view of RLIM_INFINITY.
  return static_cast<int64_t>(rl.rlim_cur);
}

uint64_t getProcessMemory(int pid, const std::string& proc_root) {
  const auto text = utils::ReadWholeFile(proc_root + "/" + std::to_string(pid) + "/statm");
  if (!text.ok()) return 0;

  std::vector<std::string_view> fields;
  SplitSpaceFields(*text, fields);
  if (fields.empty()) return 0;
  // An unsigned decimal that fits 64 bits, or nothing.
  uint64_t pages = 0;
  for (const char c : fields[0]) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // The range test comes first because digit has wrapped to a huge number for a character below
    // '0'. The last test keeps pages * 10 + digit within 64 bits: after 1844674407370955161 a 5
    // still fits, giving the largest value, while a 6 returns 0.
    if (c < '0' || c > '9' || pages > (UINT64_MAX - digit) / 10) return 0;
    pages = pages * 10 + digit;
  }
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure; treating that as 0 gives 0 bytes instead of a huge unsigned
  // product. With 4,096-byte pages, 2,500 pages give 10,240,000.
  return pages * static_cast<uint64_t>(page_size > 0 ? page_size : 0);
}

double getProcessStartTime(int pid, const std::string& proc_root) {
  struct stat st {};
  if (::stat((proc_root + "/" + std::to_string(pid)).c_str(), &st) != 0) return 0;
  // tv_sec already rounds down: the nanoseconds are never negative.
  return static_cast<double>(st.st_mtim.tv_sec);
}

}  // namespace mailgauge::metrics
