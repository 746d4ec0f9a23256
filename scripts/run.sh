#!/usr/bin/env bash
# Builds mailgauge (release, in build/) and runs it in the foreground.
#
#   bash scripts/run.sh [MAILGAUGE_OPTIONS...]
#
# MAILGAUGE_BUILD_DIR names another build tree (the tests use their own).
#
# When nothing serves Dovecot's statistics socket /var/run/dovecot/stats, a
# private demonstration Dovecot is started for the run (IMAP on 127.0.0.1
# only, three users who have logged in once) and stopped again when
# mailgauge stops. A Dovecot that already serves the socket is used as it is.
# On Debian 13, whose Dovecot 2.4 has no old statistics, mailgauge reads
# Dovecot's statistics service instead (/run/dovecot/stats-reader, or the
# demonstration's, which loads examples/dovecot/mailgauge-stats-2.4.conf).
# Stop with Ctrl-C (or SIGTERM to this script).

set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SOCKET=/var/run/dovecot/stats
# Dovecot 2.4 (Debian 13): the statistics service, read with a configuration of this run's own.
dovecot24=0
[ "$(. /etc/os-release && echo "${VERSION_ID:-}")" = 13 ] && dovecot24=1
[ "$dovecot24" = 1 ] && SOCKET=/run/dovecot/stats-reader
DEMO_USERS=(alice@example.com bob@example.com carol@example.com)
JOBS=${MAILGAUGE_JOBS:-2}
BUILD=${MAILGAUGE_BUILD_DIR:-$ROOT/build}

if [ "$(id -u)" != 0 ]; then
  echo "run.sh: run as root: it installs packages, may start a Dovecot, and mailgauge logs to /var/log/tamsel-exporter" >&2
  exit 1
fi

socket_served() {
  command -v python3 >/dev/null && python3 "$ROOT/scripts/dovecot-client.py" probe --socket "$SOCKET" 2>/dev/null
}

# Decided before installing, so that one apt-get run covers everything.
demo=0
socket_served || demo=1
if [ "$demo" = 1 ]; then
  bash "$ROOT/scripts/install-deps.sh" --demo
else
  bash "$ROOT/scripts/install-deps.sh"
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$BUILD" -j"$JOBS" mailgauge

demo_dir="" conf_dir=""
stop_demo() {
  if [ -n "$demo_dir" ]; then
    demo_dovecot_stop "$demo_dir" "$SOCKET"
    rm -rf "$demo_dir"
    demo_dir=""
  fi
  [ -z "$conf_dir" ] || rm -rf "$conf_dir"
}
trap stop_demo EXIT

if [ "$demo" = 1 ]; then
  # shellcheck source=demo-dovecot.sh
  source "$ROOT/scripts/demo-dovecot.sh"
  demo_dir=$(mktemp -d /tmp/mailgauge-demo.XXXXXX)
  imap_port=$(demo_dovecot_free_port)
  if [ "$dovecot24" = 1 ]; then
    demo_dovecot24_setup "$demo_dir" "$imap_port" "${DEMO_USERS[@]}"
    SOCKET=$demo_dir/run/stats-reader
  else
    demo_dovecot_setup "$demo_dir" "$SOCKET" "$imap_port" "${DEMO_USERS[@]}"
  fi
  demo_dovecot_start "$demo_dir" "$SOCKET"
  demo_dovecot_login "$imap_port" "${DEMO_USERS[@]}"
  echo "run.sh: started a demonstration Dovecot serving $SOCKET (IMAP on 127.0.0.1:$imap_port, users ${DEMO_USERS[*]}, password $DEMO_DOVECOT_PASSWORD); it stops when mailgauge stops"
fi

config=()
if [ "$dovecot24" = 1 ]; then
  conf_dir=$(mktemp -d /tmp/mailgauge-run.XXXXXX)
  printf 'dovecot:\n  service: stats\n  socket: %s\n' "$SOCKET" >"$conf_dir/mailgauge.yaml"
  config=(--config "$conf_dir/mailgauge.yaml")
fi

# mailgauge runs as a child in a session of its own: Ctrl-C reaches only this
# script, which passes the signal on once, and the demonstration is stopped
# afterwards. A background child would start with SIGINT ignored; env resets it.
env --default-signal=INT setsid "$BUILD/mailgauge" "${config[@]}" "$@" &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null || true' INT
trap 'kill -TERM "$pid" 2>/dev/null || true' TERM
status=0
while :; do
  wait "$pid" && status=0 || status=$?
  # A trapped signal interrupts wait (status above 128) while mailgauge is
  # still stopping.
  [ "$status" -gt 128 ] && kill -0 "$pid" 2>/dev/null || break
done
echo
exit "$status"
