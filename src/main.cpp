#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "config/options.hpp"
#include "exporter.hpp"
#include "pkg/logger/logger.hpp"
#include "pkg/utils/rlimit.hpp"
#include "pkg/utils/signal.hpp"
#include "pkg/utils/stdstream.hpp"
#include "pkg/utils/stop.hpp"

namespace {
const char* const kName = "mailgauge";
const char* const kVersion = MAILGAUGE_VERSION;

// glibc raises its mmap and trim thresholds each time a large block is freed (up
// to 32 and 64 MB). From then on large blocks come from the arenas, and the free
// top of a worker thread's arena is kept unless it exceeds the raised threshold;
// malloc_trim does not shrink those tops either. After a scrape of a million users
// an idle exporter then held 35 MB, and after rounds of eight such scrapes at once
// 158 MB. Fixed thresholds keep blocks of 1 MiB or more in mappings of their own,
// unmapped when freed, and let every arena shrink as it frees.
void keepAllocatorReturningMemory() {
  constexpr int kMmapThreshold = 1 << 20;
  constexpr int kTrimThreshold = 128 << 10;  // glibc's default, kept from growing
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}
}  // namespace

int main(int argc, char** argv) {
  using namespace mailgauge;
  // Before anything opens a descriptor: one that landed on a closed 0, 1 or 2
  // would receive what is written to standard output or error.
  utils::OpenStandardDescriptors();
  // Then: a stop signal from now on gives the clean stop once the
  // watcher runs, and a broken standard error costs a line, never the process.
  if (const auto caught = utils::CatchStopSignals(); !caught.ok()) logger::Errorf("{}", caught.error().Text());
  utils::RaiseOpenFileLimit();
  keepAllocatorReturningMemory();
  // The stop belongs to the run: it wakes an exchange still waiting once the
  // shutdown's deadline has passed.
  auto stop = std::make_shared<utils::StopToken>();
  config::CommandLine command_line;
  return Run(kName, kVersion, command_line, std::vector<std::string>(argv, argv + argc), stop);
}
