#pragma once
// What to tell an operator whose statistics socket cannot be opened, where the
// host shows what is wrong: one warn line each time the advice changes, never one
// per scrape (the per-scrape error line says what failed, this says what to do).

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/utils/error.hpp"

namespace mailgauge::metrics {

// The Dovecot configuration fragment the Debian package installs for its release's
// Dovecot: on 2.4 the shipped metrics and a reader listener of mailgauge's own at
// kFragmentSocket; on 2.3 the old statistics with their listener at kFragmentOldSocket.
inline constexpr std::string_view kDovecotFragment = "/usr/share/mailgauge/dovecot/mailgauge.conf";
inline constexpr std::string_view kFragmentSocket = "/run/dovecot/stats-mailgauge-reader";
inline constexpr std::string_view kFragmentOldSocket = "/var/run/dovecot/stats";

// Watches the outcome of every exchange with one configured socket. Thread-safe:
// the last advice given is kept under its own lock. Never fails: a hint it cannot
// work out is simply not given.
class SocketHints {
 public:
  using Output = std::function<void(std::string_view line)>;

  // service and socket as configured; run_dir is Dovecot's base_dir, where its own
  // stats-reader (2.3 and 2.4) and old-stats (2.3 only) listen; out receives each
  // hint (null: the process logger at warn).
  SocketHints(std::string service, std::string socket, std::string run_dir = "/run/dovecot", Output out = nullptr);

  // Called with each exchange's outcome; writes the hint for it when that differs
  // from the last one. A success forgets the last hint, so a new failure is told again.
  void Observe(const utils::Status& status);

 private:
  std::string hintFor(const utils::Status& status) const;

  std::string service_;
  std::string socket_;
  std::string reader_socket_;
  std::string old_stats_socket_;
  Output out_;
  std::mutex mu_;
  std::string last_;  // guarded by mu_; "" while there is nothing to tell
};

namespace detail {
// The name of this process's group (its number when it has none).
std::string ProcessGroupName();
}  // namespace detail

}  // namespace mailgauge::metrics
