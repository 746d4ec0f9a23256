#pragma once

namespace mailgauge::utils {

// Raises the soft limit on open descriptors to the hard limit, as daemons do: the
// soft default (1,024 under systemd) is meant for programs that still use select().
// Failure leaves the limit as it was; nothing here uses select(). Call once at start-up.
void RaiseOpenFileLimit();

}  // namespace mailgauge::utils
