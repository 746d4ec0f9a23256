#pragma once
// The stop signals, caught from the start and handed to one watcher thread.

#include <functional>
#include <string_view>

#include "pkg/utils/error.hpp"

namespace mailgauge::utils {

// Catches SIGINT and SIGTERM from now on: one that arrives before HandleSignals runs
// is kept and acted on when it does. Also ignores SIGPIPE, so a write to a closed
// pipe (a standard error whose reader is gone) fails instead of ending the process.
// Call first thing in main, before any thread starts; later calls do nothing and
// succeed. Fails when the signals cannot be watched: they then keep their default
// effect.
Status CatchStopSignals();

// Waits for the first SIGINT or SIGTERM, calls callback once with the signal's
// name ("interrupt", "terminated"), restores the default dispositions and
// returns. Returns without calling callback after StopWatchingSignals, and with
// the error when it had to start catching the signals itself and could not.
// Blocks the calling thread; call it on a thread of its own.
Status HandleSignals(const std::function<void(std::string_view signal)>& callback);

// Makes a running (or the next) HandleSignals return without a signal; safe from
// any thread.
void StopWatchingSignals();

}  // namespace mailgauge::utils
