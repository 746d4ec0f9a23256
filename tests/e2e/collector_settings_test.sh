#!/usr/bin/env bash
# The dovecot: block and exporter_metrics from the outside, against a peer
# that records every request byte for byte: the default configuration's
# request, exposition and log lines against golden files, what each setting
# sends and exposes, start-up errors for bad values, the series bound against
# a peer that never ends its reply, and the exporter's own metrics.
#
#   collector_settings_test.sh [--refresh]   (--refresh rewrites the golden files)

source "$(dirname "$0")/lib.sh"
e2e_require_bin

if ! e2e_can_unshare; then
  skip collector_settings "needs root and private mount namespaces (unshare --mount)"
  exit 0
fi
mkdir -p /var/run/dovecot
GOLDEN=$E2E_DIR/golden
REFRESH=0
[ "${1:-}" = --refresh ] && REFRESH=1

# start_peer DIR [MODE]: a recording peer on DIR/run/stats, requests in
# DIR/requests. Sets PEER_PID.
start_peer() {
  mkdir -p "$1/run"
  : >"$1/requests"
  python3 "$E2E_DIR/scope_peer.py" "$1/run/stats" "$1/requests" ${2:+"$2"} &
  PEER_PID=$!
  E2E_PIDS+=("$PEER_PID")
  local i
  for i in $(seq 1 50); do
    demo_dovecot_serving "$1/run/stats" && return 0
    sleep 0.1
  done
  return 1
}

# instance EXTRA_YAML [PEER_MODE] [-- ARGS...]: peer and mailgauge in a fresh
# folder, the peer's folder on /var/run/dovecot. Sets I_DIR, I_PORT, I_LOG.
instance() {
  local extra=$1 mode=${2:-}
  shift
  [ $# -gt 0 ] && shift
  [ "${1:-}" = -- ] && shift
  I_DIR=$(e2e_tmpdir)
  I_PORT=$(e2e_free_port)
  I_LOG=$I_DIR/mailgauge.log
  start_peer "$I_DIR" "$mode" || return 1
  mg_write_config "$I_DIR/mailgauge.yaml" "$I_PORT" "$I_LOG" "$extra"
  mg_start "$I_DIR" "$I_DIR/run" /var/run/dovecot -- --config "$I_DIR/mailgauge.yaml" "$@"
  mg_wait_listening "$I_PORT"
}

stop_instance() {
  kill -TERM "$MG_PID" 2>/dev/null
  mg_wait_exit "$MG_PID" 10
}

# normalize: what legitimately differs between runs (times, the folder,
# process values, source line numbers) replaced by fixed words.
normalize() {
  sed -E \
    -e "s#$I_DIR#DIR#g" \
    -e 's#[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}#DATE#' \
    -e 's#[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z#TIME#' \
    -e 's#(\.(cpp|hpp)):[0-9]+#\1:N#' \
    -e 's#^(custom_process_[a-z_]+) .*#\1 VALUE#' \
    -e "s#$I_PORT#PORT#g"
}

# compare NAME FILE: FILE, normalized, against golden/default_NAME (or
# rewrites the golden file with --refresh).
compare() {
  local want=$GOLDEN/default_$1
  normalize <"$2" >"$2.norm"
  if [ "$REFRESH" = 1 ]; then
    cp "$2.norm" "$want"
    return 0
  fi
  diff -u "$want" "$2.norm" >"$2.diff"
}

# ---------------------------------------------------------------- defaults
# None of the new keys: the request is exactly twelve bytes on
# /var/run/dovecot/stats, and exposition, standard output, standard error
# and the log file are what they were before the keys existed.
if ! instance ""; then
  fail default_unchanged "mailgauge did not start"
  tail_of "$I_DIR/stderr"
else
  code=$(http_get "http://127.0.0.1:$I_PORT/metrics" "$I_DIR/scrape")
  stop_instance
  bad=""
  [ "$code" = 200 ] || bad+=" status $code;"
  want="'EXPORT\\tuser\\n'"
  [ "$(cat "$I_DIR/requests")" = "b$want" ] || bad+=" requests: $(paste -sd' ' "$I_DIR/requests");"
  for part in scrape.body:exposition stdout:stdout stderr:stderr mailgauge.log:log; do
    compare "${part#*:}" "$I_DIR/${part%%:*}" || bad+=" ${part#*:} differs: $(grep -m 3 '^[-+][^-+]' "$I_DIR/${part%%:*}.diff" | paste -sd' ');"
  done
  if [ "$REFRESH" = 1 ]; then
    skip default_unchanged "golden files rewritten"
  elif [ -n "$bad" ]; then
    fail default_unchanged "$bad"
  else
    pass default_unchanged
  fi
fi
