#!/usr/bin/env bash
# mailgauge against a real Dovecot: a private instance with the old
# statistics plugin answers on /var/run/dovecot/stats inside a private mount
# namespace, so a Dovecot that this machine runs is never touched.

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"

# shellcheck source=dovecot_ns.sh
source "$ROOT/tests/e2e/dovecot_ns.sh"
e2e_enter_dovecot_ns dovecot promtool "$@"

source "$ROOT/tests/e2e/lib.sh"
e2e_require_bin

SOCKET=/var/run/dovecot/stats
USERS=(alice@example.com bob@example.com carol@example.com)

e2e_private_dovecot dovecot "$SOCKET" "${USERS[@]}"

mg=$(e2e_tmpdir)
port=$(e2e_free_port)
mg_write_config "$mg/mailgauge.yaml" "$port" "$mg/mailgauge.log"
mg_start "$mg" -- --config "$mg/mailgauge.yaml"
if ! mg_wait_listening "$port"; then
  fail dovecot_mailgauge_start "mailgauge did not answer on port $port"
  tail_of "$mg/stderr"
  exit 1
fi

scrape() { http_get "http://127.0.0.1:$port/metrics" "$mg/$1"; }
raw_export() { demo_dovecot_export "$SOCKET" >"$mg/$1"; }

# Before anyone logs in Dovecot answers a lone line feed: up, no user series.
code=$(scrape idle)
if [ "$code" != 200 ]; then
  fail dovecot_idle_scrape "scrape answered $code"
elif ! grep -q -x 'dovecot_up{scope="user"} 1' "$mg/idle.body"; then
  fail dovecot_idle_scrape "no dovecot_up 1: $(grep dovecot_up "$mg/idle.body")"
  tail_of "$mg/stderr"
elif grep -q '^dovecot_user_' "$mg/idle.body"; then
  fail dovecot_idle_scrape "user series before any login: $(grep -m 1 '^dovecot_user_' "$mg/idle.body")"
else
  pass dovecot_idle_scrape
fi

if ! demo_dovecot_login "$imap_port" "${USERS[@]}" 2>"$mg/login.err"; then
  fail dovecot_login "IMAP logins failed: $(cat "$mg/login.err")"
  tail_of "$dc/dovecot.log"
  exit 1
fi
# The counters are final once every session has logged out and Dovecot has
# taken the last report; a scrape between two equal raw replies sees them.
stable=0
for i in $(seq 1 10); do
  sleep 1
  raw_export raw1 || continue
  [ "$(grep -c '@example.com' "$mg/raw1")" = "${#USERS[@]}" ] || continue
  code=$(scrape busy)
  raw_export raw2 || continue
  if cmp -s "$mg/raw1" "$mg/raw2"; then
    stable=1
    break
  fi
done
if [ "$stable" != 1 ]; then
  fail dovecot_rows "no stable reply with a row for each of ${USERS[*]}:"
  tail_of "$mg/raw2"
  exit 1
fi

if [ "$code" != 200 ]; then
  fail dovecot_up "scrape after logins answered $code"
elif ! grep -q -x 'dovecot_up{scope="user"} 1' "$mg/busy.body"; then
  fail dovecot_up "no dovecot_up 1 after logins"
else
  pass dovecot_up
fi

if out=$(python3 "$E2E_DIR/exposition.py" series "$mg/raw2" "$mg/busy.body"); then
  pass dovecot_user_series
else
  fail dovecot_user_series "$(echo "$out" | head -n 5 | paste -sd ';')"
fi

# user_cpu, sys_cpu and clock_time are seconds.microseconds; every other
# column is a plain number.
if out=$(python3 "$E2E_DIR/exposition.py" values "$mg/raw2" "$mg/busy.body"); then
  pass dovecot_user_values
else
  fail dovecot_user_values "$(echo "$out" | head -n 5 | paste -sd ';')"
fi

missing=""
for m in custom_process_cpu_seconds_total custom_process_resident_memory_bytes \
  custom_process_open_fds custom_process_max_fds custom_process_virtual_memory_bytes \
  custom_process_start_time_seconds; do
  [ "$(grep -c "^$m " "$mg/busy.body")" = 1 ] || missing+=" $m"
done
if [ -n "$missing" ]; then
  fail dovecot_process_metrics "not exactly one sample of:$missing"
else
  pass dovecot_process_metrics
fi

if out=$(promtool check metrics <"$mg/busy.body" 2>&1); then
  pass dovecot_promtool
else
  fail dovecot_promtool "$(echo "$out" | head -n 5 | paste -sd ';')"
fi

# Dovecot gone: its stale socket refuses connections, the scrape still
# answers with dovecot_up 0 and the collector says why on stderr.
early_failure=$(grep -m 1 'Failed to scrape socket' "$mg/stderr")
demo_dovecot_stop "$dc"
code=$(curl -s --max-time 30 -o "$mg/down.body" -w '%{http_code} %{time_total}' "http://127.0.0.1:$port/metrics")
echo "    scrape with Dovecot stopped: status and seconds: $code"
stamp='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
if [ -n "$early_failure" ]; then
  fail dovecot_down "a failure line while Dovecot was up: $early_failure"
elif [ "${code%% *}" != 200 ]; then
  fail dovecot_down "scrape answered ${code%% *}"
elif ! grep -q -x 'dovecot_up{scope="user"} 0' "$mg/down.body"; then
  fail dovecot_down "no dovecot_up 0: $(grep dovecot_up "$mg/down.body")"
elif ! tail -n 2 "$mg/stderr" | head -n 1 | grep -q -E -x "$stamp scope: user"; then
  fail dovecot_down "no plain 'scope: user' line before the failure"
  tail_of "$mg/stderr" 4
elif ! tail -n 1 "$mg/stderr" | grep -q -E -x "$stamp Failed to scrape socket: failed to connect to socket after 3 attempts: .+"; then
  fail dovecot_down "last stderr line: $(last_line "$mg/stderr")"
else
  pass dovecot_down
fi
