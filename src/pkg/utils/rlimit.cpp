/*
 * Reads both limits first, so the hard one is written back unchanged beside the raised soft one.
 */
#include "pkg/utils/rlimit.hpp"

#include <sys/resource.h>

namespace mailgauge::utils {

void RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace mailgauge::utils
