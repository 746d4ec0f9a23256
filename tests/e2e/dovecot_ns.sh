# shellcheck shell=bash
# Entry of the end-to-end tests that run a private Dovecot (source this file
# first): e2e_enter_dovecot_ns NAME TOOL "$@" re-runs the calling script in a
# private mount namespace, where /var/run/dovecot can be covered without
# touching a Dovecot that this machine runs. It needs root, and installs
# Dovecot with its old statistics plugin and TOOL (promtool, prometheus) when
# they are missing; where any of that cannot be had it prints "SKIP NAME: why"
# and exits. Inside the namespace it returns at once.

e2e_enter_dovecot_ns() {
  local name=$1 tool=$2 root log
  shift 2
  [ "${MAILGAUGE_E2E_IN_NS:-}" = 1 ] && return 0
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP $name: needs root (a Dovecot instance and a private mount namespace)"
    exit 0
  fi
  if ! command -v dovecot >/dev/null || ! command -v "$tool" >/dev/null ||
    [ ! -e /usr/lib/dovecot/modules/lib95_imap_old_stats_plugin.so ]; then
    log=$(mktemp)
    if ! bash "$root/scripts/install-deps.sh" --test >"$log" 2>&1; then
      echo "SKIP $name: dovecot-core, dovecot-imapd or prometheus could not be installed: $(tail -n 1 "$log")"
      rm -f "$log"
      exit 0
    fi
    rm -f "$log"
  fi
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "SKIP $name: private mount namespaces (unshare --mount) are not available here"
    exit 0
  fi
  # The mount point must exist before the namespace can cover it.
  mkdir -p /var/run/dovecot
  MAILGAUGE_E2E_IN_NS=1 exec unshare --mount --propagation private bash "$0" "$@"
}
