#pragma once
#include <functional>

namespace mailgauge::utils {

// Waits for the first SIGINT or SIGTERM, logs "service received signal: <name>",
// calls callback once, restores the default dispositions and returns.
// Blocks the calling thread; call it on a thread of its own.
void HandleSignals(const std::function<void()>& callback);

}  // namespace mailgauge::utils
