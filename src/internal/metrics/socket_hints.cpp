/*
 * Turns a failed connect into advice on which Dovecot setting to change, and reports it when the
 * advice changes. Observe asks hintFor, which matches the start and end of the error text and then
 * checks which sockets exist in the run directory. An empty hint means no advice but is remembered
 * as well, so after a success the same advice can appear again.
 */
#include "internal/metrics/socket_hints.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "pkg/logger/logger.hpp"

namespace mailgauge::metrics {
namespace {

// The exchange's connect failures end in the system's reason (see exchange.hpp).
constexpr std::string_view kConnectFailed = "failed to connect to socket";
// Compared with the very end of the error text: if that wording changes, the hint stops appearing
// and nothing fails.
constexpr std::string_view kMissing = "connect: no such file or directory";
constexpr std::string_view kDenied = "connect: permission denied";

// Looks at the name itself without following a link, so a dangling link counts as existing. An
// error, such as a directory that may not be searched, reads as absent.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec)) && !ec;
}

}  // namespace

namespace detail {

std::string ProcessGroupName() {
  const gid_t gid = ::getegid();
  std::vector<char> buf(16384);
  group grp{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &grp, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->gr_name != nullptr) {
    return found->gr_name;
  }
  // Without a group entry, or with one too large for the buffer, the hint shows the bare number,
  // such as 998.
  return std::to_string(gid);
}

}  // namespace detail

SocketHints::SocketHints(std::string service, std::string socket, std::string run_dir, Output out)
    : service_(std::move(service)),
      socket_(std::move(socket)),
      reader_socket_(run_dir + "/stats-reader"),
      old_stats_socket_(run_dir + "/old-stats"),
      out_(out ? std::move(out) : Output([](std::string_view line) { logger::Warn(line); })) {}

void SocketHints::Observe(const utils::Status& status) {
  std::string hint = hintFor(status);
  // The file checks in hintFor run before the lock is taken. The output runs under it, so hints
  // appear in the order in which last_ changes.
  std::lock_guard lock(mu_);
  if (hint == last_) return;
  last_ = std::move(hint);
  if (!last_.empty()) out_(last_);
}

std::string SocketHints::hintFor(const utils::Status& status) const {
  if (status.ok()) return "";
  const std::string& text = status.error().Text();
  if (!text.starts_with(kConnectFailed)) return "";
  if (text.ends_with(kDenied)) {
    const std::string group = detail::ProcessGroupName();
    return fmt::format(
        "mailgauge may not connect to {}: give that listener group = {} and mode = 0660 in Dovecot's "
        "configuration (the listener in {} has both), then reload Dovecot",
        socket_, group, kDovecotFragment);
  }
  if (!text.ends_with(kMissing)) return "";
  // Only where Dovecot shows which statistics it runs can the advice be sure. Dovecot
  // 2.3 listens on old-stats besides stats-reader; its package's fragment adds the
  // old statistics, not a reader socket.
  const bool old_dovecot = exists(old_stats_socket_);
  if (old_dovecot && service_ == "old_stats") {
    return fmt::format(
        "{} does not exist but {} does: this Dovecot has old statistics (Dovecot 2.3); include {} from "
        "/etc/dovecot/conf.d/ and reload Dovecot, which adds their listener {} for the mailgauge group, "
        "or point dovecot.socket at a listener of theirs that mailgauge may connect to",
        socket_, old_stats_socket_, kDovecotFragment, kFragmentOldSocket);
  }
  // The reader socket is no help when it is the very path that failed or is absent too.
  if (socket_ == reader_socket_ || !exists(reader_socket_)) return "";
  // service_ is not "old_stats" here, since that case returned above.
  if (old_dovecot) {
    return fmt::format(
        "{} does not exist but Dovecot's {} does: set dovecot.socket to a reader socket mailgauge may connect to",
        socket_, reader_socket_);
  }
  // A reader socket without an old-stats socket is taken as Dovecot 2.4, so the service has to
  // change along with the path.
  if (service_ == "old_stats") {
    return fmt::format(
        "{} does not exist but {} does: this Dovecot has no old statistics (Dovecot 2.4); set dovecot.service: "
        "stats and dovecot.socket: {}, include {} from /etc/dovecot/conf.d/ and reload Dovecot",
        socket_, reader_socket_, kFragmentSocket, kDovecotFragment);
  }
  return fmt::format(
      "{} does not exist but Dovecot's {} does: include {} from /etc/dovecot/conf.d/ and reload Dovecot, "
      "or set dovecot.socket to a reader socket mailgauge may connect to",
      socket_, reader_socket_, kDovecotFragment);
}

}  // namespace mailgauge::metrics
