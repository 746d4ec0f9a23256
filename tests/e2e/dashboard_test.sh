#!/usr/bin/env bash
# The recording rules and the Grafana dashboard against real data: a real
# Prometheus scrapes mailgauge every second while users of two domains, and
# one without a domain, work over IMAP on a private Dovecot. Once the rules
# have run twice on that activity, every query of every dashboard panel is
# evaluated through Prometheus' HTTP API.
#
# A first pass runs mailgauge with its default configuration: the panels of
# mailgauge's optional metrics must return nothing (and no error). A second
# pass turns on exporter_metrics and expects them to return series too; it is
# skipped when this mailgauge does not serve those metrics. A third pass reads
# a real Dovecot 2.4.1 (from the cached Debian 13 root) through its
# statistics service with the shipped metric file: the same rules and panels
# work, and the panels of columns that 2.4 lacks return nothing.

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"

# shellcheck source=dovecot_ns.sh
source "$ROOT/tests/e2e/dovecot_ns.sh"
e2e_enter_dovecot_ns dashboard prometheus "$@"

source "$ROOT/tests/e2e/lib.sh"
# shellcheck source=dovecot24.sh
source "$ROOT/tests/e2e/dovecot24.sh"
e2e_require_bin

SOCKET=/var/run/dovecot/stats
# Two mail domains and a user without one.
USERS=(alice@example.com bob@example.com carol@example.org dave@example.org erin)
# Users per domain as "domain count", sorted; "-" is the empty domain.
DOMAINS='- 1;example.com 2;example.org 2'
RULES=$ROOT/examples/prometheus
DASHBOARD=$ROOT/examples/grafana/mailgauge.json
dash() { python3 "$E2E_DIR/dashboard.py" "$@"; }

e2e_private_dovecot dashboard "$SOCKET" "${USERS[@]}"

# stop PID: stops a process this test started and forgets it.
stop() {
  kill -TERM "$1" 2>/dev/null
  mg_wait_exit "$1" 10 || { kill -KILL "$1" 2>/dev/null; mg_wait_exit "$1" 5; }
}

# dash_failed_login: with DASH_FAILED_LOGIN set, a login with a wrong
# password for that user. Dovecot 2.4's statistics have no failure series
# until a login has failed (old stats has a 0 for every user); it comes last,
# as Dovecot slows every later login from the address.
dash_failed_login() {
  [ -z "${DASH_FAILED_LOGIN:-}" ] ||
    python3 "$DEMO_DOVECOT_CLIENT" work --port "$imap_port" --password "$DEMO_DOVECOT_PASSWORD" "bad:$DASH_FAILED_LOGIN"
}

# run_pass SUFFIX OPTIONAL SOURCE [EXTRA_YAML]: mailgauge with EXTRA_YAML in
# its configuration, a Prometheus with the rules, IMAP activity, then the
# checks, named dashboard_*SUFFIX. OPTIONAL is what the optional panels must
# return (none or series), SOURCE the statistics read (old_stats or stats).
run_pass() {
  local sfx=$1 optional=$2 source=$3 extra=${4:-}
  local mg prom port pport url mg_pid prom_pid out
  mg=$(e2e_tmpdir)
  port=$(e2e_free_port)
  mg_write_config "$mg/mailgauge.yaml" "$port" "$mg/mailgauge.log" "$extra"
  mg_start "$mg" -- --config "$mg/mailgauge.yaml"
  mg_pid=$MG_PID
  if ! mg_wait_listening "$port"; then
    fail "dashboard_mailgauge$sfx" "mailgauge did not answer on port $port"
    tail_of "$mg/stderr"
    return 1
  fi
  if [ "$optional" = series ] && ! curl -s --max-time 10 "http://127.0.0.1:$port/metrics" | grep -q '^mailgauge_build_info'; then
    skip "dashboard_queries$sfx" "this mailgauge serves no mailgauge_build_info with exporter_metrics: true"
    stop "$mg_pid"
    return 0
  fi

  prom=$(e2e_tmpdir)
  pport=$(e2e_free_port)
  url=http://127.0.0.1:$pport
  cat >"$prom/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - $RULES/mailgauge_rules.yml
  - $RULES/mailgauge_alerts.yml
scrape_configs:
  - job_name: mailgauge
    static_configs:
      - targets: ['127.0.0.1:$port']
EOF
  prometheus --config.file="$prom/prometheus.yml" --storage.tsdb.path="$prom/data" \
    --web.listen-address="127.0.0.1:$pport" >"$prom/log" 2>&1 </dev/null &
  prom_pid=$!
  E2E_PIDS+=("$prom_pid")
  local i
  for i in $(seq 1 100); do
    curl -s -o /dev/null --max-time 2 "$url/-/ready" && break
    kill -0 "$prom_pid" 2>/dev/null || break
    sleep 0.2
  done
  if ! curl -s -o /dev/null --fail --max-time 2 "$url/-/ready"; then
    fail "dashboard_prometheus$sfx" "Prometheus did not become ready on $url"
    tail_of "$prom/log"
    stop "$prom_pid"; stop "$mg_pid"
    return 1
  fi

  # Two rounds of logins with a scrape between them, so that every user's
  # counters grow inside the rate window.
  if ! demo_dovecot_login "$imap_port" "${USERS[@]}" 2>"$mg/login.err" ||
    ! dash wait --prometheus "$url" --rounds 0 2>>"$mg/login.err" ||
    ! demo_dovecot_login "$imap_port" "${USERS[@]}" 2>>"$mg/login.err" ||
    ! dash_failed_login 2>>"$mg/login.err"; then
    fail "dashboard_activity$sfx" "$(paste -sd ';' "$mg/login.err")"
    tail_of "$dc/dovecot.log"
    stop "$prom_pid"; stop "$mg_pid"
    return 1
  fi
  if out=$(dash wait --prometheus "$url" --rounds 3 2>&1); then
    pass "dashboard_rules$sfx"
  else
    fail "dashboard_rules$sfx" "$out"
    tail_of "$prom/log"
  fi

  # The domain is the part after the last "@"; erin has none, and Prometheus
  # drops an empty label.
  out=$(dash query --prometheus "$url" 'domain:dovecot_users:count' 2>&1)
  local got
  got=$(sed -E -e 's/^\{(.*)\} ([^ ]+)$/\1 \2/' -e 's/^(.*,)?domain="([^"]*)".* ([^ ]+)$/\2 \3/' \
    -e 's/^[^ ]*instance=[^ ]* ([^ ]+)$/- \1/' <<<"$out" | sort | paste -sd ';')
  if [ "$got" = "$DOMAINS" ]; then
    pass "dashboard_domains$sfx"
  else
    fail "dashboard_domains$sfx" "users per domain: expected $DOMAINS, got $got from: $(paste -sd ';' <<<"$out")"
  fi
  out=$(dash query --prometheus "$url" 'instance:dovecot_logins:rate5m > 0 and instance:dovecot_commands:rate5m > 0' 2>&1)
  if grep -q "instance=\"127.0.0.1:$port\"" <<<"$out"; then
    pass "dashboard_rates$sfx"
  else
    fail "dashboard_rates$sfx" "no positive login and command rates for the host: $out"
  fi

  dash evaluate "$DASHBOARD" --prometheus "$url" --name "dashboard_queries$sfx" \
    --optional "$optional" --source "$source" --verbose

  stop "$prom_pid"
  stop "$mg_pid"
}

run_pass "" none old_stats
run_pass _exporter_metrics series old_stats "exporter_metrics: true"

if ! mg_has_stats_source; then
  skip dashboard_dovecot24 "this mailgauge has no dovecot.service (it accepts a bad value of it)"
  exit 0
fi
if ! root24=$(dc24_root 2>"$dc/root24.err"); then
  skip dashboard_dovecot24 "no Debian 13 root with Dovecot 2.4: $(tail -n 1 "$dc/root24.err")"
  exit 0
fi
dc24=$(e2e_tmpdir)
imap_port=$(e2e_free_port)
dc24_setup "$root24" "$dc24" "$imap_port" "${USERS[@]}"
e2e_on_exit "dc24_stop '$root24' '$dc24'"
if ! dc24_start "$root24" "$dc24" 2>"$dc24/start.err"; then
  fail dashboard_dovecot24 "Dovecot 2.4.1 did not start: $(cat "$dc24/start.err")"
  exit 1
fi
dc=$dc24
DASH_FAILED_LOGIN=bob@example.com
# The shipped file keeps failed logins in total only: the global scope
# feeds the failures panel.
run_pass _dovecot24 none stats "dovecot:
  service: stats
  scopes: [user, global]
  socket: $dc24/run/stats-reader"
