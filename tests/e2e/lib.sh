# shellcheck shell=bash
# Helpers for the end-to-end tests (source this file).
#
# A test prints one line per check: "PASS name", "FAIL name: why" or
# "SKIP name: why". Everything a test starts is registered here and stopped
# when the test exits, whichever way it exits.

set -u

E2E_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
E2E_ROOT="$(cd "$E2E_DIR/../.." && pwd)"
MAILGAUGE_BIN=${MAILGAUGE_BIN:-$E2E_ROOT/build/mailgauge}
# The statistics peer (tests/peer/), from the tree the binary was built in.
STATS_PEER=${MAILGAUGE_STATS_PEER:-${MAILGAUGE_BUILD_DIR:-$(dirname "$MAILGAUGE_BIN")}/tests/peer/mg_stats_peer}
# shellcheck source=../../scripts/demo-dovecot.sh
source "$E2E_ROOT/scripts/demo-dovecot.sh"

E2E_PIDS=()
E2E_CLEANUPS=()

pass() { printf 'PASS %s\n' "$1"; }
fail() { printf 'FAIL %s: %s\n' "$1" "$2"; }
skip() { printf 'SKIP %s: %s\n' "$1" "$2"; }

e2e_cleanup() {
  local i pid
  for pid in "${E2E_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || continue
    for i in $(seq 1 30); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  done
  for ((i = ${#E2E_CLEANUPS[@]} - 1; i >= 0; i--)); do
    eval "${E2E_CLEANUPS[i]}" >/dev/null 2>&1 || true
  done
}
trap e2e_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# e2e_on_exit COMMAND: runs COMMAND (a shell string) at exit, after the
# registered processes are stopped; the last registered runs first.
e2e_on_exit() { E2E_CLEANUPS+=("$1"); }

# e2e_tmpdir: prints a new folder that is removed at exit. It is called as
# dir=$(e2e_tmpdir), in a subshell, so it registers through a list file.
e2e_tmpdir() {
  local d
  d=$(mktemp -d /tmp/mailgauge-e2e.XXXXXX)
  chmod 0755 "$d"
  echo "$d" >>"$E2E_TMPLIST"
  echo "$d"
}
E2E_TMPLIST=$(mktemp /tmp/mailgauge-e2e-list.XXXXXX)
e2e_on_exit 'while read -r d; do rm -rf "$d"; done <"$E2E_TMPLIST"; rm -f "$E2E_TMPLIST"'

e2e_free_port() { demo_dovecot_free_port; }

# e2e_port_free PORT: true when nothing listens on PORT.
e2e_port_free() {
  python3 - "$1" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind(("0.0.0.0", int(sys.argv[1])))
except OSError:
    sys.exit(1)
EOF
}

# e2e_can_unshare: true when private mount namespaces can be had here.
e2e_can_unshare() {
  [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null
}

# e2e_require_bin: ends the test with one FAIL line when the binary is absent.
e2e_require_bin() {
  if [ ! -x "$MAILGAUGE_BIN" ]; then
    fail setup "no mailgauge binary at $MAILGAUGE_BIN (set MAILGAUGE_BIN)"
    exit 1
  fi
}

# mg_write_config FILE PORT LOG_PATH [EXTRA_YAML]: a configuration that
# listens on 127.0.0.1:PORT and logs to LOG_PATH.
mg_write_config() {
  cat >"$1" <<EOF
address: 127.0.0.1
port: $2
log:
  level: debug
  log_path: $3
${4:-}
EOF
}

# mg_start DIR [SRC DST]... -- ARGS...: starts mailgauge in the background
# with cwd DIR, stdout in DIR/stdout and stderr in DIR/stderr. Each SRC is
# bind-mounted on DST in a private mount namespace of its own, so the test
# can give it a statistics socket or default paths without touching the
# machine's. Sets MG_PID.
mg_start() {
  local dir=$1
  shift
  local binds=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    binds+=("$1")
    shift
  done
  shift
  (
    cd "$dir" || exit 97
    # shellcheck disable=SC2016
    # Started in the background, a command inherits an ignored SIGINT;
    # a service started by hand would not have it.
    exec env --default-signal=INT unshare --mount --propagation private bash -c '
      while [ "$1" != -- ]; do mount --bind "$1" "$2" || exit 97; shift 2; done
      shift
      exec "$@"' mailgauge-e2e "${binds[@]}" -- "$MAILGAUGE_BIN" "$@"
  ) >"$dir/stdout" 2>"$dir/stderr" </dev/null &
  MG_PID=$!
  E2E_PIDS+=("$MG_PID")
}

# mg_wait_listening PORT: waits up to 10 s until /healthz answers on
# 127.0.0.1:PORT; fails at once when the process has ended.
mg_wait_listening() {
  local i
  for i in $(seq 1 100); do
    if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$1/healthz"; then
      return 0
    fi
    kill -0 "$MG_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# e2e_forget PID: drops a reaped process from the list stopped at exit, so
# that a later process reusing its id is never signalled.
e2e_forget() {
  local keep=() p
  for p in "${E2E_PIDS[@]}"; do
    [ "$p" = "$1" ] || keep+=("$p")
  done
  E2E_PIDS=("${keep[@]}")
}

# mg_wait_exit PID [SECONDS]: waits for the process to end (default 10 s)
# and sets MG_STATUS to its exit status; fails on time-out.
mg_wait_exit() {
  local pid=$1 limit=${2:-10} i
  for i in $(seq 1 $((limit * 10))); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid" 2>/dev/null
      MG_STATUS=$?
      e2e_forget "$pid"
      return 0
    fi
    sleep 0.1
  done
  MG_STATUS=""  # still running
  return 1
}

# http_get URL OUT [CURL_ARGS...]: body in OUT.body, headers in OUT.headers;
# prints the status code.
http_get() {
  local url=$1 out=$2
  shift 2
  curl -s --max-time 30 -o "$out.body" -D "$out.headers" -w '%{http_code}' "$@" "$url"
}

# header_value FILE NAME: the value of header NAME in a header dump.
header_value() {
  grep -i "^$2:" "$1" | head -n 1 | cut -d: -f2- | sed -e 's/^ *//' -e 's/\r$//'
}

# last_line FILE: the file's last line, without a trailing line break.
last_line() { tail -n 1 "$1" | tr -d '\n'; }

# tail_of FILE: the last lines of FILE, indented, for a FAIL explanation.
tail_of() { tail -n "${2:-8}" "$1" 2>/dev/null | sed 's/^/    | /'; }

# in_order FILE TEXT...: true when every TEXT occurs in FILE, each on a
# later line than the one before.
in_order() {
  local file=$1 prev=0 n
  shift
  local t
  for t in "$@"; do
    n=$(grep -n -F -- "$t" "$file" | cut -d: -f1 | awk -v p="$prev" '$1 > p {print; exit}')
    [ -n "$n" ] || return 1
    prev=$n
  done
}

# stats_peer_start SOCKET [PEER_OPTIONS...]: the statistics peer on SOCKET
# (its options are in tests/peer/stats_peer.cpp; none: small fixed replies of
# each scope), once it listens. Sets STATS_PEER_PID.
stats_peer_start() {
  local socket=$1
  shift
  if [ ! -x "$STATS_PEER" ]; then
    echo "no statistics peer at $STATS_PEER (build the target mg_stats_peer, or set MAILGAUGE_STATS_PEER)" >&2
    return 1
  fi
  "$STATS_PEER" "$socket" "$@" >/dev/null &
  STATS_PEER_PID=$!
  E2E_PIDS+=("$STATS_PEER_PID")
  local i
  # Up to 10 s: a reply of a million users is made before the socket listens.
  for i in $(seq 1 100); do
    demo_dovecot_serving "$socket" && return 0
    sleep 0.1
  done
  return 1
}

# fake_stats_start DIR: serves a fixed user reply on DIR/stats (bind DIR on
# /var/run/dovecot for mailgauge to find it). Sets FAKE_STATS_PID.
fake_stats_start() {
  stats_peer_start "$1/stats" || return 1
  FAKE_STATS_PID=$STATS_PEER_PID
}

# e2e_private_dovecot NAME LISTENER USER...: covers /var/run/dovecot with an
# empty folder of the test (inside the test's private mount namespace), then
# sets up and starts a private Dovecot with those users, IMAP on a free port
# and its statistics listener at LISTENER ("%d" in it stands for Dovecot's own
# folder); it is stopped at exit. Sets dc (that folder) and imap_port. A
# folder that cannot be bound skips the test (SKIP NAME); a Dovecot that does
# not start fails it (FAIL NAME_start).
e2e_private_dovecot() {
  local name=$1 listener=$2 covered
  shift 2
  covered=$(e2e_tmpdir)
  mount --bind "$covered" /var/run/dovecot || {
    skip "$name" "cannot bind a folder on /var/run/dovecot"
    exit 0
  }
  dc=$(e2e_tmpdir)
  imap_port=$(e2e_free_port)
  listener=${listener//%d/$dc}
  demo_dovecot_setup "$dc" "$listener" "$imap_port" "$@"
  e2e_on_exit "demo_dovecot_stop '$dc'"
  if ! demo_dovecot_start "$dc" "$listener" 2>"$dc/start.err"; then
    fail "${name}_start" "the private Dovecot did not start"
    tail_of "$dc/start.err" 20
    exit 1
  fi
}
