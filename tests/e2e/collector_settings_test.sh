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
# DIR/requests, one escaped line each.
start_peer() {
  mkdir -p "$1/run"
  : >"$1/requests"
  # shellcheck disable=SC2086 # a mode of several flags is split into them
  stats_peer_start "$1/run/stats" --record "$1/requests" $2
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

# normalize: what legitimately differs between runs and builds (times, the
# folder, process values, and which source file and line emitted a log line,
# so moving a log call breaks no golden file) replaced by fixed words.
normalize() {
  sed -E \
    -e "s#$I_DIR#DIR#g" \
    -e 's#[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}#DATE#' \
    -e 's#[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z#TIME#' \
    -e 's#\[[^] ]*/src/[^]:]+\.(cpp|hpp):[0-9]+#[SOURCE#' \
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
  [ "$(cat "$I_DIR/requests")" = 'EXPORT\tuser\n' ] || bad+=" requests: $(paste -sd' ' "$I_DIR/requests");"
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

# ---------------------------------------------------------------- settings
# Every key of the block: the socket elsewhere than the default path, four
# scopes in order, filters only in the detail requests, and only the listed
# columns in the exposition.
I_DIR=$(e2e_tmpdir)
I_PORT=$(e2e_free_port)
I_LOG=$I_DIR/mailgauge.log
mkdir -p "$I_DIR/elsewhere"
: >"$I_DIR/requests"
stats_peer_start "$I_DIR/elsewhere/peer.sock" --record "$I_DIR/requests"
mg_write_config "$I_DIR/mailgauge.yaml" "$I_PORT" "$I_LOG" "dovecot:
  socket: $I_DIR/elsewhere/peer.sock
  scopes: [domain, ip, global, user]
  filter: [connected, 'user=*@example.com']
  columns: [num_logins, num_connected_sessions]
  timeout: 3s
  max_series: 1000"
# Nothing on /var/run/dovecot: only the configured socket can answer.
mkdir -p "$I_DIR/empty"
mg_start "$I_DIR" "$I_DIR/empty" /var/run/dovecot -- --config "$I_DIR/mailgauge.yaml"
if ! mg_wait_listening "$I_PORT"; then
  fail settings_applied "mailgauge did not start: $(tail -n 3 "$I_DIR/stderr" | paste -sd' ')"
else
  code=$(http_get "http://127.0.0.1:$I_PORT/metrics" "$I_DIR/scrape")
  stop_instance
  want_requests='EXPORT\tdomain\tconnected\tuser=*@example.com\n
EXPORT\tip\tconnected\tuser=*@example.com\n
EXPORT\tglobal\n
EXPORT\tuser\tconnected\tuser=*@example.com\n'
  grep -E '^(dovecot_|# TYPE dovecot_)' "$I_DIR/scrape.body" >"$I_DIR/series"
  cat >"$I_DIR/want_series" <<'WANT'
# TYPE dovecot_domain_num_connected_sessions untyped
dovecot_domain_num_connected_sessions{domain="empty_user"} 0
dovecot_domain_num_connected_sessions{domain="example.com"} 1
# TYPE dovecot_domain_num_logins untyped
dovecot_domain_num_logins{domain="empty_user"} 2
dovecot_domain_num_logins{domain="example.com"} 4
# TYPE dovecot_global_num_connected_sessions untyped
dovecot_global_num_connected_sessions 1
# TYPE dovecot_global_num_logins untyped
dovecot_global_num_logins 6
# TYPE dovecot_ip_num_connected_sessions untyped
dovecot_ip_num_connected_sessions{ip="127.0.0.1"} 1
# TYPE dovecot_ip_num_logins untyped
dovecot_ip_num_logins{ip="127.0.0.1"} 6
# TYPE dovecot_up gauge
dovecot_up{scope="domain"} 1
dovecot_up{scope="global"} 1
dovecot_up{scope="ip"} 1
dovecot_up{scope="user"} 1
# TYPE dovecot_user_num_logins untyped
dovecot_user_num_logins{user="alice@example.com"} 3
dovecot_user_num_logins{user="bob@example.com"} 1
WANT
  if [ "$code" != 200 ]; then
    fail settings_applied "scrape answered $code"
  elif [ "$(cat "$I_DIR/requests")" != "$want_requests" ]; then
    fail settings_applied "requests: $(paste -sd' ' "$I_DIR/requests")"
  elif ! diff -u "$I_DIR/want_series" "$I_DIR/series" >"$I_DIR/series.diff"; then
    fail settings_applied "series differ: $(grep '^[-+][^-+]' "$I_DIR/series.diff" | head -n 4 | paste -sd' ')"
  elif ! promtool check metrics <"$I_DIR/scrape.body" >"$I_DIR/promtool.out" 2>&1; then
    fail settings_applied "promtool: $(head -n 3 "$I_DIR/promtool.out" | paste -sd' ')"
  else
    pass settings_applied
  fi
fi

# ---------------------------------------------------------------- bad values
# Each bad value: exit status 1, its one line on standard error (the log
# line and the final error line carry the same text), nothing served.
bad_case() {
  local name=$1 yaml=$2 want=$3
  I_DIR=$(e2e_tmpdir)
  I_PORT=$(e2e_free_port)
  mg_write_config "$I_DIR/mailgauge.yaml" "$I_PORT" "$I_DIR/mailgauge.log" "$yaml"
  mg_start "$I_DIR" -- --config "$I_DIR/mailgauge.yaml"
  if ! mg_wait_exit "$MG_PID" 10; then
    echo "    $name: still running"
    return 1
  fi
  local last
  last=$(last_line "$I_DIR/stderr")
  if [ "$MG_STATUS" != 1 ]; then
    echo "    $name: exit status $MG_STATUS"
  elif [ "$last" != "$want" ]; then
    echo "    $name: last stderr line: $last"
  elif grep -q 'Listening and serving' "$I_DIR/stdout"; then
    echo "    $name: the listening line was printed"
  elif ! e2e_port_free "$I_PORT"; then
    echo "    $name: the port was opened"
  else
    return 0
  fi
  tail_of "$I_DIR/stderr" 4
  return 1
}
bad=0
bad_case scope_session "dovecot: {scopes: [user, session]}" \
  'invalid dovecot.scopes "session": its rows carry text columns (user, ip, service) that cannot be metric values' || bad=1
bad_case scope_twice "dovecot: {scopes: [global, global]}" 'invalid dovecot.scopes "global": listed twice' || bad=1
bad_case socket_empty "dovecot: {socket: ''}" 'invalid dovecot.socket "": the path must not be empty' || bad=1
bad_case timeout_zero "dovecot: {timeout: 0s}" 'invalid dovecot.timeout "0s": must be more than zero' || bad=1
bad_case filter_tab 'dovecot: {filter: ["user=a\tb"]}' \
  'invalid dovecot.filter "user=a\tb": a TAB, CR or LF would break the request line' || bad=1
bad_case filter_unknown "dovecot: {filter: [session=abc]}" \
  'invalid dovecot.filter "session=abc": not a filter; use connected, user=<wildcard>, domain=<wildcard>, ip=<address>[/bits] or since=<unix time>' || bad=1
bad_case column "dovecot: {columns: [num-logins]}" \
  'invalid dovecot.columns "num-logins": a metric name holds only letters, digits, _ and :' || bad=1
bad_case wrong_type "dovecot: {max_series: lots}" \
  'invalid dovecot.max_series: line 6: cannot unmarshal !!str `lots` into int64' || bad=1
bad_case family_twice "dovecot: {service: stats, metrics: [{name: imap, group_by: [user], fields: [duration_seconds]}]}" \
  'invalid dovecot.metrics.fields "duration_seconds" of "imap": it would export dovecot_imap_duration_seconds_total, which dovecot.metrics.name "imap" exports already' || bad=1
bad_case exporter_metrics "exporter_metrics: maybe" \
  'invalid exporter_metrics: line 6: cannot unmarshal !!str `maybe` into bool' || bad=1
# Refused where the routes are laid out, before the listening line is printed.
bad_case metrics_path_taken "metricsPath: /healthz" \
  'cannot serve "/healthz": http: multiple registrations for /healthz' || bad=1
if [ "$bad" = 0 ]; then pass bad_values_refused; else fail bad_values_refused "see the lines above"; fi

# ---------------------------------------------------------------- max_series
# A peer that sends rows as fast as they are taken and never ends its reply:
# the exchange stops at the bound, names it, reports dovecot_up 0, and the
# process stays small. Without the bound it would hold gigabytes by the
# deadline.
if ! instance "dovecot: {max_series: 100000, timeout: 20s}" --flood; then
  fail max_series_bound "mailgauge did not start"
else
  code=$(http_get "http://127.0.0.1:$I_PORT/metrics" "$I_DIR/scrape" --max-time 25)
  hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$MG_PID/status")
  stop_instance
  samples=$(grep -c '^dovecot_user_' "$I_DIR/scrape.body")
  echo "    flood with max_series 100000: status $code, $samples statistics samples, peak RSS ${hwm_kb} kB"
  if [ "$code" != 200 ]; then
    fail max_series_bound "scrape answered $code"
  elif ! grep -q -x 'dovecot_up{scope="user"} 0' "$I_DIR/scrape.body"; then
    fail max_series_bound "no dovecot_up 0: $(grep '^dovecot_up' "$I_DIR/scrape.body")"
  elif ! grep -q 'Failed to scrape socket: reply exceeds max_series: more than 100000 series$' "$I_DIR/stderr"; then
    fail max_series_bound "stderr: $(tail -n 1 "$I_DIR/stderr")"
  elif [ "$samples" != 100000 ]; then
    fail max_series_bound "$samples samples exposed, want the 100000 read before the bound"
  elif [ "${hwm_kb:-999999}" -gt 204800 ]; then
    fail max_series_bound "peak RSS ${hwm_kb} kB, want at most 200 MB"
  else
    pass max_series_bound
  fi
fi

# ---------------------------------------------------------------- a DUMP without end
# The statistics service's peer sends rows without end: the exchange ends at its
# deadline (or at max_series, whichever comes first) and takes back what it sent,
# so the scrape ends soon after it with dovecot_up 0 and no statistics series,
# instead of rendering millions of rows.
if ! instance "dovecot: {service: stats, socket: /var/run/dovecot/stats, timeout: 2s}" "--stats-reader --flood"; then
  fail stats_flood_deadline "mailgauge did not start"
else
  out=$(curl -s --max-time 30 -o "$I_DIR/scrape.body" -w '%{http_code} %{time_total} %{size_download}' \
    "http://127.0.0.1:$I_PORT/metrics")
  hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$MG_PID/status")
  stop_instance
  samples=$(grep -c '^dovecot_user_' "$I_DIR/scrape.body")
  echo "    DUMP without end, timeout 2 s: status, seconds, bytes: $out; peak RSS ${hwm_kb} kB"
  secs=$(cut -d' ' -f2 <<<"$out")
  if [ "${out%% *}" != 200 ]; then
    fail stats_flood_deadline "status ${out%% *}"
  elif ! grep -q -x 'dovecot_up{scope="user"} 0' "$I_DIR/scrape.body"; then
    fail stats_flood_deadline "no dovecot_up 0: $(grep '^dovecot_up' "$I_DIR/scrape.body")"
  elif [ "$samples" != 0 ]; then
    fail stats_flood_deadline "$samples statistics samples of the failed exchange were served"
  elif ! grep -q -E 'Failed to scrape socket: (read unix @->/var/run/dovecot/stats: i/o timeout after 2s|reply exceeds max_series: more than 10000000 series)$' "$I_DIR/stderr"; then
    # On quiet cores the ten million rows of max_series may come before the deadline.
    fail stats_flood_deadline "stderr: $(tail -n 1 "$I_DIR/stderr")"
  elif ! awk -v s="$secs" 'BEGIN { exit !(s < 10) }'; then
    # Not a speed check: the answer must not wait for what the exchange read.
    fail stats_flood_deadline "answered after $secs s, long past the exchange's 2 s"
  else
    pass stats_flood_deadline
  fi
fi

# ---------------------------------------------------------------- scrape timeout
# A peer that never answers and a scraper that waits 1.5 s: the exchange
# gives up first (1.5 s less a tenth), so the scraper gets dovecot_up 0
# instead of a timed-out scrape, although the configured timeout is 20 s.
if ! instance "dovecot: {timeout: 20s}" --silent; then
  fail scrape_timeout_header "mailgauge did not start"
else
  out=$(curl -s --max-time 10 -o "$I_DIR/scrape.body" -w '%{http_code} %{time_total}' \
    -H 'X-Prometheus-Scrape-Timeout-Seconds: 1.5' "http://127.0.0.1:$I_PORT/metrics")
  stop_instance
  echo "    silent peer, header 1.5 s: status and seconds: $out"
  secs=${out#* }
  if [ "${out%% *}" != 200 ]; then
    fail scrape_timeout_header "status ${out%% *}"
  elif ! awk -v s="$secs" 'BEGIN { exit !(s < 1.5) }'; then
    fail scrape_timeout_header "answered after $secs s, not within the scraper's 1.5 s"
  elif ! grep -q -x 'dovecot_up{scope="user"} 0' "$I_DIR/scrape.body"; then
    fail scrape_timeout_header "no dovecot_up 0"
  elif ! grep -q 'Failed to scrape socket: read unix @->/var/run/dovecot/stats: i/o timeout after 1.3[0-9]*s$' "$I_DIR/stderr"; then
    fail scrape_timeout_header "stderr: $(tail -n 1 "$I_DIR/stderr")"
  else
    pass scrape_timeout_header
  fi
fi

# ---------------------------------------------------------------- exporter_metrics
# The exporter's own metrics: a 500 (the first reply names a user twice) shows
# in the handler's counts on a later scrape, the 429s of the rate limit in front
# of the handler do not; the duration gauge is positive; promtool finds nothing
# to object to.
if ! instance "exporter_metrics: true" --dup-first -- --use_ratelimit --rate_limit_size=2 --rate_limit_interval=3s; then
  fail exporter_metrics "mailgauge did not start"
else
  declare -A seen=()
  for i in 1 2 3 4 5; do
    c=$(http_get "http://127.0.0.1:$I_PORT/metrics" "$I_DIR/s$i")
    seen[$c]=$((${seen[$c]:-0} + 1))
    [ "$c" = 429 ] && break
  done
  # One token comes back every 3 s.
  for i in $(seq 1 40); do
    c=$(http_get "http://127.0.0.1:$I_PORT/metrics" "$I_DIR/last")
    [ "$c" = 200 ] && break
    seen[$c]=$((${seen[$c]:-0} + 1))
    sleep 0.25
  done
  stop_instance
  body=$I_DIR/last.body
  counts=""
  for code in 200 429 500; do
    counts+="$code:$(awk -v c="promhttp_metric_handler_requests_total{code=\"$code\"}" '$1 == c {print $2}' "$body") "
  done
  want="200:${seen[200]:-0} 429: 500:${seen[500]:-0} "
  dur=$(awk '$1 == "dovecot_scrape_duration_seconds{scope=\"user\"}" {print $2}' "$body")
  echo "    answers seen: $want(and ${seen[429]:-0} 429s); counted: $counts; duration ${dur}s"
  if [ "$c" != 200 ]; then
    fail exporter_metrics "no scrape got through the rate limiter again"
  elif [ "${seen[500]:-0}" != 1 ] || [ "${seen[429]:-0}" = 0 ]; then
    fail exporter_metrics "wanted one 500 and a 429 before the last scrape, saw $want"
  elif [ "$counts" != "$want" ]; then
    fail exporter_metrics "counted $counts, answered $want"
  elif ! grep -q -x 'promhttp_metric_handler_requests_in_flight 1' "$body"; then
    fail exporter_metrics "in flight: $(grep in_flight "$body" | tail -n 1)"
  elif ! grep -q -E '^mailgauge_build_info\{compiler="[^"]+",revision="[^"]+",version="1\.0\.0"\} 1$' "$body"; then
    fail exporter_metrics "build info: $(grep '^mailgauge_build_info' "$body")"
  elif ! awk -v d="${dur:-0}" 'BEGIN { exit !(d > 0) }'; then
    fail exporter_metrics "duration gauge: '${dur}'"
  elif ! grep -q -x 'dovecot_scrape_errors_total{scope="user"} 0' "$body"; then
    fail exporter_metrics "errors counter: $(grep '^dovecot_scrape_errors_total' "$body")"
  elif ! promtool check metrics <"$body" >"$I_DIR/promtool.out" 2>&1; then
    fail exporter_metrics "promtool: $(head -n 3 "$I_DIR/promtool.out" | paste -sd' ')"
  else
    pass exporter_metrics
  fi
fi
