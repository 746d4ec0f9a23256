#pragma once
#include <functional>

namespace mailgauge::utils {

// Catches SIGINT and SIGTERM from now on: one that arrives before HandleSignals runs
// is kept and acted on when it does. Also ignores SIGPIPE, so a write to a closed
// pipe (a standard error whose reader is gone) fails instead of ending the process.
// Call first thing in main, before any thread starts; later calls do nothing.
void CatchStopSignals();

// Waits for the first SIGINT or SIGTERM, logs "service received signal: <name>",
// calls callback once, restores the default dispositions and returns. Returns
// without calling callback after StopWatchingSignals. Blocks the calling thread;
// call it on a thread of its own.
void HandleSignals(const std::function<void()>& callback);

// Makes a running (or the next) HandleSignals return without a signal; safe from
// any thread.
void StopWatchingSignals();

}  // namespace mailgauge::utils
