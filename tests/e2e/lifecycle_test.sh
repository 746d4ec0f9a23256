#!/usr/bin/env bash
# The built binary from the outside: start-up, stop, command line,
# configuration, HTTP endpoints, rate limiting and descriptor use.
#
# Every instance runs in a private mount namespace whose /var/run/dovecot is
# a folder of the test (with a fake statistics socket where one is needed),
# so a Dovecot on this machine is neither used nor disturbed.

source "$(dirname "$0")/lib.sh"
e2e_require_bin

if ! e2e_can_unshare; then
  skip lifecycle "needs root and private mount namespaces (unshare --mount)"
  exit 0
fi
# The mount point for the per-instance statistics folder.
mkdir -p /var/run/dovecot

STOP_LINES=("Stopping Server" "Shutting down server..." "Server gracefully stopped"
  "Exit exporter server completed")

# start_instance [EXTRA_YAML] [-- ARGS...]: an instance on a free port of
# 127.0.0.1 with a fake statistics socket. Sets I_DIR, I_PORT, I_LOG.
start_instance() {
  local extra=${1:-}
  [ $# -gt 0 ] && shift
  [ "${1:-}" = -- ] && shift
  I_DIR=$(e2e_tmpdir)
  I_PORT=$(e2e_free_port)
  I_LOG=$I_DIR/log/mailgauge.log
  mkdir -p "$I_DIR/run"
  fake_stats_start "$I_DIR/run" || return 1
  mg_write_config "$I_DIR/mailgauge.yaml" "$I_PORT" "$I_LOG" "$extra"
  mg_start "$I_DIR" "$I_DIR/run" /var/run/dovecot -- --config "$I_DIR/mailgauge.yaml" "$@"
  mg_wait_listening "$I_PORT"
}

# ends_without_newline FILE TEXT: the file's content ends with TEXT exactly.
ends_without_newline() {
  local content
  content=$(cat "$1"; echo x)
  [[ ${content%x} == *"$2" ]]
}

test_defaults() {
  local name=lifecycle_defaults
  if ! e2e_port_free 9107; then
    skip $name "port 9107 is taken on this machine"
    return
  fi
  local d binds=()
  d=$(e2e_tmpdir)
  mkdir -p "$d/etc" "$d/log" "$d/run"
  # The default paths are shadowed by folders of the test: a configuration
  # file present on this machine must not be read, and the log must not
  # land in the machine's log folder.
  if [ -e /etc/tamsel-exporter ]; then
    binds+=("$d/etc" /etc/tamsel-exporter)
  fi
  if [ ! -e /var/log/tamsel-exporter ]; then
    mkdir -p /var/log/tamsel-exporter
    e2e_on_exit 'rmdir /var/log/tamsel-exporter'
  fi
  binds+=("$d/log" /var/log/tamsel-exporter "$d/run" /var/run/dovecot)
  mg_start "$d" "${binds[@]}" --
  if ! mg_wait_listening 9107; then
    fail $name "no answer on port 9107; stderr:"
    tail_of "$d/stderr"
    return
  fi
  local first
  first=$(head -n 1 "$d/stdout")
  if ! grep -q -F "mailgauge version: 1.0.0" "$d/stderr"; then
    fail $name "no version line on stderr"
    tail_of "$d/stderr"
  elif [ "$first" != "Listening and serving mailgauge on [http://0.0.0.0:9107]" ]; then
    fail $name "stdout starts with: $first"
  elif [ ! -s "$d/log/mailgauge.log" ]; then
    fail $name "no log at the default path /var/log/tamsel-exporter/mailgauge.log"
  else
    kill -TERM "$MG_PID"
    if ! mg_wait_exit "$MG_PID" 5 || [ "$MG_STATUS" != 0 ]; then
      fail $name "SIGTERM did not end it with status 0 (status: ${MG_STATUS:-still running})"
    else
      pass $name
    fi
  fi
}

# test_signal SIGNAL NAME: a stop by SIGNAL while idle.
test_signal() {
  local sig=$1 signame=$2 name=lifecycle_sig${1,,}
  if ! start_instance; then
    fail "$name" "instance did not start"
    return
  fi
  kill -"$sig" "$MG_PID"
  if ! mg_wait_exit "$MG_PID" 5; then
    fail "$name" "still running 5 s after SIG$sig"
  elif [ "$MG_STATUS" != 0 ]; then
    fail "$name" "exit status $MG_STATUS, want 0"
    tail_of "$I_DIR/stderr"
  elif ! in_order "$I_LOG" "service received signal: $signame" "${STOP_LINES[@]}"; then
    fail "$name" "log lacks the stop lines in order; its end:"
    tail_of "$I_LOG"
  elif ! ends_without_newline "$I_DIR/stdout" "Shutting down server..."; then
    fail "$name" "stdout does not end with 'Shutting down server...' without a line break: $(tail -c 40 "$I_DIR/stdout" | od -c | head -n 2 | tr -s ' ')"
  else
    pass "$name"
  fi
}

test_port_taken() {
  local name=lifecycle_port_taken d port=""
  d=$(e2e_tmpdir)
  # The holder picks its own port, so no other process can take it first.
  python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(120)' >"$d/holder" &
  local holder=$!
  E2E_PIDS+=("$holder")
  local i
  for i in $(seq 1 50); do
    port=$(cat "$d/holder")
    [ -n "$port" ] && break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    fail $name "the port holder did not start"
    return
  fi
  mkdir -p "$d/run"
  mg_write_config "$d/mailgauge.yaml" "$port" "$d/mailgauge.log"
  mg_start "$d" "$d/run" /var/run/dovecot -- --config "$d/mailgauge.yaml"
  if ! mg_wait_exit "$MG_PID" 10; then
    fail $name "still running with its port taken"
  elif [ "$MG_STATUS" != 1 ]; then
    fail $name "exit status $MG_STATUS, want 1"
  elif ! last_line "$d/stderr" | grep -q "address already in use"; then
    fail $name "last stderr line is not the bind error: $(last_line "$d/stderr")"
  elif ! grep -q -F "Listening and serving mailgauge on [http://127.0.0.1:$port]" "$d/stdout"; then
    fail $name "no listening line on stdout"
  else
    pass $name
  fi
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  e2e_forget "$holder"
}

# Command lines that end in the parser: no configuration is read, so the
# binary runs directly.
test_command_line() {
  local d
  d=$(e2e_tmpdir)
  local status
  timeout 10 "$MAILGAUGE_BIN" -h >"$d/out" 2>"$d/err" </dev/null
  status=$?
  if [ "$status" != 0 ]; then
    fail lifecycle_help "exit status $status, want 0"
  elif ! grep -q -F "usage: mailgauge [<flags>]" "$d/err" ||
    ! grep -q -F -- "--rate_limit_size=100" "$d/err"; then
    fail lifecycle_help "no help text on stderr"
    tail_of "$d/err"
  else
    pass lifecycle_help
  fi

  timeout 10 "$MAILGAUGE_BIN" --port 9200 >"$d/out" 2>"$d/err" </dev/null
  status=$?
  local want="mailgauge: error: unknown long flag '--port', try --help"
  if [ "$status" != 1 ]; then
    fail lifecycle_unknown_flag "exit status $status, want 1"
  elif [ "$(last_line "$d/err")" != "$want" ]; then
    fail lifecycle_unknown_flag "last stderr line: $(last_line "$d/err")"
  else
    pass lifecycle_unknown_flag
  fi
}

test_config_file() {
  local name=lifecycle_config_file d port
  d=$(e2e_tmpdir)
  port=$(e2e_free_port)
  mkdir -p "$d/run"
  # The log folder does not exist yet: the service creates it.
  mg_write_config "$d/custom.yaml" "$port" "$d/logs/nested/custom.log" "metricsPath: /stats"
  printf '# arguments for the test\n--config=%s\n' "$d/custom.yaml" >"$d/args"
  mg_start "$d" "$d/run" /var/run/dovecot -- "@$d/args"
  if ! mg_wait_listening "$port"; then
    fail $name "not listening on the configured port $port"
    tail_of "$d/stderr"
    return
  fi
  local code
  code=$(http_get "http://127.0.0.1:$port/stats" "$d/stats")
  if ! grep -q -F "Listening and serving mailgauge on [http://127.0.0.1:$port]" "$d/stdout"; then
    fail $name "stdout: $(head -n 1 "$d/stdout")"
  elif ! grep -q -F "Server is running on 127.0.0.1:$port" "$d/logs/nested/custom.log" 2>/dev/null; then
    fail $name "configured log file lacks the running line"
  elif [ "$code" != 200 ] || ! grep -q '^dovecot_up' "$d/stats.body"; then
    fail $name "configured metrics path /stats answered $code"
  else
    pass $name
  fi
}

test_bad_max_size() {
  local name=lifecycle_bad_max_size d
  d=$(e2e_tmpdir)
  mkdir -p "$d/run"
  mg_write_config "$d/mailgauge.yaml" "$(e2e_free_port)" "$d/log/mailgauge.log" ""
  sed -i 's/^log:$/log:\n  max_size: 10XB/' "$d/mailgauge.yaml"
  mg_start "$d" "$d/run" /var/run/dovecot -- --config "$d/mailgauge.yaml"
  local errors
  if ! mg_wait_exit "$MG_PID" 10; then
    fail $name "still running with max_size 10XB"
    return
  fi
  errors=$(grep -c 'level=error.*unhandled size name: xb' "$d/stderr")
  if [ "$MG_STATUS" != 1 ]; then
    fail $name "exit status $MG_STATUS, want 1"
  elif [ "$errors" != 3 ]; then
    fail $name "$errors error lines naming the size, want 3"
    tail_of "$d/stderr"
  elif [ "$(last_line "$d/stderr")" != "unhandled size name: xb" ]; then
    fail $name "last stderr line: $(last_line "$d/stderr")"
  elif [ -e "$d/log/mailgauge.log" ]; then
    fail $name "a log file was created"
  else
    pass $name
  fi
}

# A client deadline that is not a positive duration, or a scrape bound that is
# not a whole number, stops start-up: one line naming key and value, exit status
# 1, nothing served.
test_bad_http_timeouts() {
  local name=lifecycle_bad_http_timeout d port
  local -a cases=(
    'write_timeout: soon|invalid http.write_timeout "soon": time: invalid duration "soon"'
    'idle_timeout: 0s|invalid http.idle_timeout "0s": must be greater than zero'
    'max_concurrent_scrapes: -2|invalid http.max_concurrent_scrapes "-2": must be a whole number, 0 for no limit'
    'max_scrape_memory: lots|invalid http.max_scrape_memory "lots": must be a size such as 256MiB, 0 for no limit'
  )
  local c key_value want
  for c in "${cases[@]}"; do
    key_value=${c%%|*}
    want=${c#*|}
    d=$(e2e_tmpdir)
    mkdir -p "$d/run"
    port=$(e2e_free_port)
    mg_write_config "$d/mailgauge.yaml" "$port" "$d/log/mailgauge.log" "http:
  $key_value"
    mg_start "$d" "$d/run" /var/run/dovecot -- --config "$d/mailgauge.yaml"
    if ! mg_wait_exit "$MG_PID" 10; then
      fail $name "still running with $key_value"
      return
    fi
    if [ "$MG_STATUS" != 1 ]; then
      fail $name "$key_value: exit status $MG_STATUS, want 1"
      return
    elif [ "$(last_line "$d/stderr")" != "$want" ]; then
      fail $name "$key_value: last stderr line: $(last_line "$d/stderr")"
      return
    elif [ -s "$d/stdout" ]; then
      fail $name "$key_value: something was served: $(head -n 1 "$d/stdout")"
      return
    fi
  done
  pass $name
}

# check_endpoint NAME PATH STATUS CONTENT_TYPE [BODY_FILE_TEST...]
check_endpoint() {
  local name=$1 path=$2 want_code=$3 want_type=$4
  local out=$I_DIR/resp_$name code type
  code=$(http_get "http://127.0.0.1:$I_PORT$path" "$out")
  type=$(header_value "$out.headers" Content-Type)
  if [ "$code" != "$want_code" ]; then
    fail "$name" "GET $path answered $code, want $want_code"
    return 1
  elif [ "$type" != "$want_type" ]; then
    fail "$name" "GET $path Content-Type \"$type\", want \"$want_type\""
    return 1
  fi
  ENDPOINT_BODY=$out.body
}

test_endpoints_and_descriptors() {
  if ! start_instance; then
    fail http_endpoints "instance did not start"
    tail_of "$I_DIR/stderr"
    return
  fi
  if check_endpoint http_metrics /metrics 200 \
    "text/plain; version=0.0.4; charset=utf-8; escaping=underscores"; then
    if ! grep -q -x 'dovecot_up{scope="user"} 1' "$ENDPOINT_BODY" ||
      ! grep -q -x 'dovecot_user_num_logins{user="alice@example.com"} 3' "$ENDPOINT_BODY" ||
      ! grep -q '^custom_process_open_fds ' "$ENDPOINT_BODY"; then
      fail http_metrics "exposition lacks the expected series"
      tail_of "$ENDPOINT_BODY" 20
    else
      pass http_metrics
    fi
  fi
  if check_endpoint http_healthz /healthz 200 application/json; then
    if [ "$(cat "$ENDPOINT_BODY")" != '{"status":"ok","message":"mailgauge is running normally."}' ] ||
      [ "$(tail -c 1 "$ENDPOINT_BODY" | od -An -c | tr -d ' ')" != '\n' ]; then
      fail http_healthz "body: $(head -c 200 "$ENDPOINT_BODY")"
    else
      pass http_healthz
    fi
  fi
  if check_endpoint http_landing_page / 200 "text/html; charset=UTF-8"; then
    if ! grep -q 'href="/metrics"' "$ENDPOINT_BODY" || ! grep -q 'href="/healthz"' "$ENDPOINT_BODY" ||
      ! grep -q 'Version: 1.0.0' "$ENDPOINT_BODY"; then
      fail http_landing_page "page lacks the links or the version"
    else
      pass http_landing_page
    fi
  fi
  if check_endpoint http_favicon /favicon.ico 200 image/x-icon; then
    local size
    size=$(stat -c %s "$ENDPOINT_BODY")
    if [ "$size" != 4286 ]; then
      fail http_favicon "$size bytes, want 4286"
    else
      pass http_favicon
    fi
  fi
  if check_endpoint http_not_found /nope 404 "text/plain; charset=utf-8"; then
    if [ "$(cat "$ENDPOINT_BODY")" != "404 page not found" ]; then
      fail http_not_found "body: $(head -c 200 "$ENDPOINT_BODY")"
    else
      pass http_not_found
    fi
  fi

  # Descriptors: a per-scrape leak shows as hundreds after 200 scrapes, each
  # on its own connection; a few may still be settling.
  local name=no_descriptor_leak before after i
  for i in 1 2 3 4 5; do
    curl -s -o /dev/null "http://127.0.0.1:$I_PORT/metrics"
  done
  before=$(ls "/proc/$MG_PID/fd" | wc -l)
  for i in $(seq 1 200); do
    curl -s -o /dev/null "http://127.0.0.1:$I_PORT/metrics"
  done
  # With the statistics peer gone, the failed connection attempts must not
  # keep descriptors either.
  kill "$FAKE_STATS_PID"
  wait "$FAKE_STATS_PID" 2>/dev/null
  e2e_forget "$FAKE_STATS_PID"
  for i in $(seq 1 10); do
    curl -s -o /dev/null "http://127.0.0.1:$I_PORT/metrics"
  done
  for i in $(seq 1 30); do
    after=$(ls "/proc/$MG_PID/fd" | wc -l)
    [ "$after" -le $((before + 2)) ] && break
    sleep 0.1
  done
  if [ "$after" -gt $((before + 2)) ]; then
    fail $name "$before open descriptors before 210 scrapes, $after after"
  else
    pass $name
  fi
}

test_ratelimit() {
  local name=ratelimit_burst i code codes=""
  if ! start_instance "" -- --use_ratelimit --rate_limit_size 3 --rate_limit_interval 1h; then
    fail $name "instance did not start"
    return
  fi
  # An interval of an hour keeps the count exact: no refill in between.
  for i in 1 2 3 4; do
    code=$(http_get "http://127.0.0.1:$I_PORT/metrics" "$I_DIR/rl$i")
    codes+="$code "
  done
  local health
  health=$(http_get "http://127.0.0.1:$I_PORT/healthz" "$I_DIR/rl_health")
  if [ "$codes" != "200 200 200 429 " ]; then
    fail $name "four scrapes answered $codes"
  elif [ "$(cat "$I_DIR/rl4.body")" != "rate limited" ]; then
    fail $name "429 body: $(head -c 100 "$I_DIR/rl4.body")"
  elif [ "$health" != 200 ]; then
    fail $name "/healthz answered $health with the bucket empty"
  else
    pass $name
  fi

  name=ratelimit_refill
  if ! start_instance "" -- --use_ratelimit --rate_limit_size 3; then
    fail $name "instance did not start"
    return
  fi
  for i in $(seq 1 10); do
    code=$(http_get "http://127.0.0.1:$I_PORT/metrics" "$I_DIR/rr")
    [ "$code" = 429 ] && break
  done
  if [ "$code" != 429 ]; then
    fail $name "ten quick scrapes never emptied a bucket of 3"
    return
  fi
  sleep 1.5
  code=$(http_get "http://127.0.0.1:$I_PORT/metrics" "$I_DIR/rr")
  if [ "$code" != 200 ]; then
    fail $name "a scrape 1.5 s after the bucket ran dry answered $code"
  else
    pass $name
  fi
}

test_defaults
test_signal TERM terminated
test_signal INT interrupt
test_port_taken
test_command_line
test_config_file
test_bad_max_size
test_bad_http_timeouts
test_endpoints_and_descriptors
test_ratelimit
