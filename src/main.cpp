#include <cstdio>
#include <string>

#include "exporter.hpp"
#include "internal/exporter/registry.hpp"
#include "internal/metrics/dovecot.hpp"
#include "platform/flags/flags.hpp"
#include "pkg/utils/rlimit.hpp"
#include "pkg/utils/signal.hpp"

namespace {
const char* const kName = "mailgauge";
const char* const kVersion = MAILGAUGE_VERSION;
const char* const kStatsSocket = "/var/run/dovecot/stats";
}  // namespace

int main(int argc, char** argv) {
  using namespace mailgauge;
  // Before anything else: a stop signal from now on gives the clean stop once the
  // watcher runs, and a broken standard error costs a line, never the process.
  utils::CatchStopSignals();
  utils::RaiseOpenFileLimit();
  flags::SetArgs(argc, argv);
  // The collector is registered before anything else runs, with the defaults of
  // the dovecot: block; set-up hands it the configured values.
  exporter::Register(metrics::NewDovecotCollector(kStatsSocket, {"user"}));
  if (auto status = Run(kName, kVersion); !status) {
    std::fprintf(stderr, "%s\n", status.error().Text().c_str());
    return 1;
  }
  return 0;
}
