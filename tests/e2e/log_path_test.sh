#!/usr/bin/env bash
# Log paths that are not regular files: a device, a FIFO with or without a
# reader, a symbolic link. Only a regular file named by log_path is rotated;
# anything else is written to as it is and stays in place, and opening or
# writing the log never holds up the service.
#
# Each instance runs in a private mount namespace with a tmpfs on /dev that
# holds its own device nodes, so the machine's /dev is never touched; the
# test looks into that /dev through /proc/PID/root.

source "$(dirname "$0")/lib.sh"
e2e_require_bin

if ! e2e_can_unshare; then
  skip log_path "needs root and private mount namespaces (unshare --mount)"
  exit 0
fi
mkdir -p /var/run/dovecot

# lp_start DIR SETUP YAML: mailgauge with DIR/run on /var/run/dovecot and a
# private /dev; SETUP (shell) runs in the namespace just before it starts.
# Sets MG_PID and LP_PORT.
lp_start() {
  local dir=$1 setup=$2 yaml=$3
  LP_PORT=$(e2e_free_port)
  cat >"$dir/mailgauge.yaml" <<EOF
address: 127.0.0.1
port: $LP_PORT
log:
  level: debug
$yaml
EOF
  (
    cd "$dir" || exit 97
    # shellcheck disable=SC2016
    exec env --default-signal=INT unshare --mount --propagation private bash -c '
      set -e
      mount -t tmpfs -o mode=0755 mailgauge-e2e-dev /dev
      mknod -m 0666 /dev/null c 1 3
      mknod -m 0666 /dev/zero c 1 5
      mknod -m 0666 /dev/urandom c 1 9
      mount --bind "$1" /var/run/dovecot
      eval "$2"
      shift 2
      exec "$@"' lp "$dir/run" "$setup" "$MAILGAUGE_BIN" --config "$dir/mailgauge.yaml"
  ) >"$dir/stdout" 2>"$dir/stderr" </dev/null &
  MG_PID=$!
  E2E_PIDS+=("$MG_PID")
}

# scrape_ok: one scrape that reads Dovecot's statistics.
scrape_ok() {
  curl -s --max-time 10 "http://127.0.0.1:$LP_PORT/metrics" | grep -q -x 'dovecot_up{scope="user"} 1'
}

kind() { stat -c %F "$1" 2>/dev/null || echo missing; }

# fifo_reader FIFO OUT [once]: a reader of FIFO that copies what comes to OUT
# (with "once": the first bytes, then it leaves). It is in place when the
# function returns, so no line can find the FIFO without it. Sets READER_PID.
fifo_reader() {
  [ -p "$1" ] || mkfifo "$1"
  python3 -c 'import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)  # a reader from now on
open(sys.argv[2] + ".ready", "w").close()
with open(sys.argv[2], "ab", buffering=0) as out:
    while True:
        try:
            data = os.read(fd, 65536)
        except BlockingIOError:
            data = b""
        if data:
            out.write(data)
            if sys.argv[3:] == ["once"]:
                break
        else:
            time.sleep(0.05)' "$@" &
  READER_PID=$!
  E2E_PIDS+=("$READER_PID")
  for _ in $(seq 1 50); do [ -e "$2.ready" ] && break; sleep 0.1; done
}

# Not rotated, whatever the limits say: max_size 1 asks for a rotation before
# every line but the first, max_age 1s after a second, and a device last
# changed a month ago is past the default max_age at once.
# Columns: name, setup in the namespace, the log block's extra keys (\n
# between lines), then "path=kind" checks afterwards, separated by ";"
# (/dev/... is the instance's own /dev).
month_ago=$(($(date +%s) - 30 * 86400))
CASES=(
  "device_old_mtime|touch -d @$month_ago /dev/null|  log_path: /dev/null|/dev/null=character special file"
  "device_small_limits||  log_path: /dev/null\n  max_size: 1\n  max_age: 1s|/dev/null=character special file"
  "link_to_device|ln -s /dev/null LOG/mailgauge.log|  log_path: LOG/mailgauge.log\n  max_size: 1|LOG/mailgauge.log=symbolic link;/dev/null=character special file"
  "link_to_file|: >LOG/real.log; ln -s real.log LOG/mailgauge.log|  log_path: LOG/mailgauge.log\n  max_size: 1|LOG/mailgauge.log=symbolic link;LOG/real.log=regular file"
  "fifo_with_reader||  log_path: LOG/fifo\n  max_size: 1|LOG/fifo=fifo"
)

for c in "${CASES[@]}"; do
  IFS='|' read -r name setup yaml checks <<<"$c"
  name=log_path_$name
  d=$(e2e_tmpdir)
  mkdir -p "$d/run" "$d/log"
  fake_stats_start "$d/run" || { fail "$name" "fake statistics peer did not start"; continue; }
  case $name in *fifo_with_reader) fifo_reader "$d/log/fifo" "$d/log/read.log" ;; esac
  yaml=${yaml//LOG/$d/log}
  lp_start "$d" "${setup//LOG/$d/log}" "${yaml//\\n/$'\n'}"
  if ! mg_wait_listening "$LP_PORT"; then
    fail "$name" "no answer on port $LP_PORT; stderr:"
    tail_of "$d/stderr"
    continue
  fi
  scrape_ok
  sleep 1.1
  scrape_ok
  root=/proc/$MG_PID/root
  why=""
  IFS=';' read -r -a list <<<"$checks"
  for check in "${list[@]}"; do
    path=${check%%=*}
    want=${check#*=}
    path=${path//LOG/$d/log}
    case $path in /dev/*) path=$root$path ;; esac
    [ "$(kind "$path")" = "$want" ] || why+="$path is $(kind "$path"), want $want; "
  done
  # Nothing was renamed next to the path or its target.
  leftovers=$(find "$d/log" "$root/dev" -maxdepth 1 -name '*.[0-9]' 2>/dev/null | tr '\n' ' ')
  [ -z "$leftovers" ] || why+="renamed: $leftovers; "
  case $name in
    *link_to_file) [ "$(wc -l <"$d/log/real.log")" -ge 2 ] || why+="too few lines in the link's target; " ;;
    *fifo_with_reader) [ -s "$d/log/read.log" ] || why+="the FIFO's reader got nothing; " ;;
  esac
  if [ -z "$why" ]; then pass "$name"; else fail "$name" "$why"; fi
  kill -TERM "$MG_PID" 2>/dev/null
  mg_wait_exit "$MG_PID" 5
done

# A FIFO without a reader, one whose reader never reads (its buffer filled
# beforehand), and one whose reader leaves after the first line: start-up and
# scrapes go on, the lost lines are noted on standard error, and SIGTERM still
# gives the clean stop.
HOLD_FULL='import os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR)  # a reader that never reads
os.set_blocking(fd, False)
try:
    while True:
        os.write(fd, b"x" * 4096)
except BlockingIOError:
    pass
open(sys.argv[2], "w").close()
time.sleep(600)'
for variant in no_reader stalled_reader reader_left; do
  name=log_path_fifo_$variant
  d=$(e2e_tmpdir)
  mkdir -p "$d/run" "$d/log"
  mkfifo "$d/log/fifo"
  if [ $variant = stalled_reader ]; then
    python3 -c "$HOLD_FULL" "$d/log/fifo" "$d/full" &
    E2E_PIDS+=($!)
    for _ in $(seq 1 50); do [ -e "$d/full" ] && break; sleep 0.1; done
    want_err="Failed to write to log, write $d/log/fifo: resource temporarily unavailable"
  elif [ $variant = reader_left ]; then
    fifo_reader "$d/log/fifo" "$d/log/read.log" once
    want_err="Failed to write to log, write $d/log/fifo: broken pipe"
  else
    want_err="Failed to write to log, open $d/log/fifo: no such device or address"
  fi
  fake_stats_start "$d/run" || { fail "$name" "fake statistics peer did not start"; continue; }
  lp_start "$d" "" "  log_path: $d/log/fifo"
  why=""
  if ! mg_wait_listening "$LP_PORT"; then
    why="the port never opened"
  elif [ $variant = reader_left ] && ! mg_wait_exit "$READER_PID" 5; then
    why="the FIFO's reader did not leave"
  elif ! scrape_ok || ! scrape_ok; then
    why="scrapes failed"
  fi
  # The stop logs a line too, so the notices are complete once it is over.
  kill -TERM "$MG_PID" 2>/dev/null
  mg_wait_exit "$MG_PID" 5
  if [ -z "$why" ] && ! grep -q -F -x "$want_err" "$d/stderr"; then
    why="no notice '$want_err' on stderr"
  fi
  [ -n "$why" ] || [ "$(kind "$d/log/fifo")" = fifo ] || why="the FIFO is now a $(kind "$d/log/fifo")"
  if [ -z "$why" ]; then
    pass "$name"
  else
    fail "$name" "$why; stdout and stderr:"
    tail_of "$d/stdout" 3
    tail_of "$d/stderr" 3
  fi
  if [ "${MG_STATUS:-}" = 0 ]; then
    pass "${name}_sigterm"
  else
    fail "${name}_sigterm" "SIGTERM did not end it with status 0 (status: ${MG_STATUS:-still running})"
  fi
done
