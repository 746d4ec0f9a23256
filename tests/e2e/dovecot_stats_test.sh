#!/usr/bin/env bash
# mailgauge with dovecot.service: stats against real Dovecots, with the
# shipped metric files: Debian 13's Dovecot 2.4.1 (from the cached Debian 13
# root, tests/debian13/root.sh) with the default 2.4 file, and this host's
# 2.3.19 with the 2.3 file that keeps failures per user, which runs the old
# statistics beside the new ones on the same sessions. Both get the same IMAP
# sessions (users of two domains and the system user, a wrong password, an
# internal auth failure, a master login, a user that stays logged in); then
#   - every exported value equals what "doveadm stats dump" says (2.4.1 from
#     inside the root, 2.3.19 on the host), read before and after the scrape
#     (so a scrape that reset the counters would show);
#   - the columns that mean the same equal what old stats reported for the
#     same sessions (2.3.19: the same instance, page faults included;
#     2.4.1: the twin sessions on 2.3.19);
#   - promtool accepts both expositions;
#   - pointed at a stats-reader socket with the default old_stats, mailgauge
#     says so and reports dovecot_up 0;
#   - failed logins with new random names add no row to 2.4.1's statistics
#     and no series to the scrape with the default file, only to the totals;
#   - a second 2.4.1 with the 2.4 file that keeps failures per user gets the
#     logins whose names Dovecot files as "empty_user" or as the empty name
#     (which mailgauge also calls empty_user): every scrape is whole, with
#     the rows of one label set added up.
# Only the first run downloads (the root, a few minutes); later runs take
# about 40 s.

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"

# shellcheck source=dovecot_ns.sh
source "$ROOT/tests/e2e/dovecot_ns.sh"
e2e_enter_dovecot_ns dovecot_stats promtool "$@"

source "$ROOT/tests/e2e/lib.sh"
# shellcheck source=dovecot24.sh
source "$ROOT/tests/e2e/dovecot24.sh"
e2e_require_bin
if ! mg_has_stats_source; then
  skip dovecot_stats "this mailgauge has no dovecot.service (it accepts a bad value of it)"
  exit 0
fi

CONF24=$ROOT/examples/dovecot/mailgauge-stats-2.4.conf
CONF24F=$ROOT/examples/dovecot/mailgauge-stats-2.4-user-failures.conf
CONF23=$ROOT/examples/dovecot/mailgauge-stats-2.3.conf
CONF23F=$ROOT/examples/dovecot/mailgauge-stats-2.3-user-failures.conf
USERS=(alice@example.com bob@example.com carol@example.com dave@example.org erin@example.org frank@example.org)
# One scripted workload for both versions; frank stays logged in meanwhile.
# The failed logins come last and at once: Dovecot delays every login from an
# address that failed before.
WORK=(alice@example.com bob@example.com carol@example.com dave@example.org erin@example.org
  alice@example.com 'master:alice@example.com*admin@example.com' nobody nobody)
FAILING=(bad:bob@example.com fail:nobody@broken.test)
HELD=frank@example.org
# Columns of old stats that mean the same in the new statistics. The files
# count the auth cache only for lookups that found the user, so only for
# nobody (the one user of the cached userdb; old stats also counted the
# others' negative lookups). The 2.4 default file keeps failures in total
# only. The auth cache's hits and misses are compared as one figure across
# versions: 2.4.1 answers a repeated lookup of a name unknown to the cached
# userdb from its negative cache (a hit), 2.3.19 counts a miss.
SAME=(num_logins num_cmds auth_successes auth_master_successes)
SAME23=("${SAME[@]}" auth_failures auth_db_tempfails auth_cache_hits:nobody auth_cache_misses:nobody
  min_faults maj_faults)
SAME24=("${SAME[@]}" auth_cache_hits+auth_cache_misses:nobody)

if ! root24=$(dc24_root 2>"${TMPDIR:-/tmp}/dovecot_stats.root.err"); then
  skip dovecot_stats "no Debian 13 root with Dovecot 2.4: $(tail -n 1 "${TMPDIR:-/tmp}/dovecot_stats.root.err")"
  exit 0
fi

# ---- 2.3.19: old and new statistics, the 2.3 metric file
DEMO_DOVECOT_AUTH=full DEMO_DOVECOT_STATS_CONF=$CONF23F \
  e2e_private_dovecot dovecot_stats "%d/old-stats" "${USERS[@]}"
# shellcheck disable=SC2034 # read as ${!port_var}
dc23=$dc port23=$imap_port

# ---- 2.4.1 in the root: the default file, and (F) the one with failures
# per user. Failed logins are not slowed down here (the strangers' logins
# come by the hundred).
dc24=$(e2e_tmpdir) dc24f=$(e2e_tmpdir)
port24=$(e2e_free_port)
dc24_setup "$root24" "$dc24" "$port24" "${USERS[@]}"
port24f=$(e2e_free_port)
DC24_SHIPPED=$CONF24F DC24_EXTRA="auth_failure_delay = 0" dc24_setup "$root24" "$dc24f" "$port24f" "${USERS[@]}"
for d in "$dc24" "$dc24f"; do
  if ! out=$(dc24_doveconf "$root24" "$d" 2>&1 >/dev/null) || [ -n "$out" ]; then
    fail dovecot_stats_config "doveconf -n of 2.4.1 with $(head -n 1 "$d/mailgauge-stats.conf"): $out"
  fi
done
# The 2.3 default file is checked here; the instance runs the other one.
sed "s|^!include .*stats-metrics.conf\$|!include $CONF23|" "$dc23/dovecot.conf" >"$dc23/default23.conf"
for c in "$dc23/dovecot.conf" "$dc23/default23.conf"; do
  if ! out=$(doveconf -c "$c" -n 2>&1 >/dev/null) || [ -n "$out" ]; then
    fail dovecot_stats_config "doveconf -n of 2.3.19 with the shipped file ($c): $out"
  fi
done
for d in "$dc24" "$dc24f"; do
  e2e_on_exit "dc24_stop '$root24' '$d'"
  if ! dc24_start "$root24" "$d" 2>"$d/start.err"; then
    fail dovecot_stats_start "Dovecot 2.4.1 did not start: $(cat "$d/start.err")"
    exit 1
  fi
done
echo "    $(dc24_in "$root24" "$dc24" dovecot --version) in $root24; $(dovecot --version) on the host"

# start_mg NAME YAML [SRC DST]: one mailgauge with its own folder and port.
# Sets <NAME>_DIR and <NAME>_PORT.
start_mg() {
  local name=$1 yaml=$2 dir port
  shift 2
  dir=$(e2e_tmpdir)
  port=$(e2e_free_port)
  mg_write_config "$dir/mailgauge.yaml" "$port" "$dir/mailgauge.log" "$yaml"
  mg_start "$dir" "$@" -- --config "$dir/mailgauge.yaml"
  if ! mg_wait_listening "$port"; then
    fail "dovecot_stats_$name" "mailgauge did not start: $(tail -n 2 "$dir/stderr" | paste -sd' ')"
    exit 1
  fi
  printf -v "${name}_DIR" %s "$dir"
  printf -v "${name}_PORT" %s "$port"
}
# 2.4 through the default socket (/run/dovecot/stats-reader): Dovecot's run
# folder is bound there for this mailgauge only.
start_mg M24 "dovecot:
  service: stats
  scopes: [user, domain, global]" "$dc24/run" /run/dovecot
start_mg M23 "dovecot:
  service: stats
  socket: $dc23/run/stats-reader
  scopes: [user, global]"
start_mg WRONG "dovecot:
  socket: $dc24/run/stats-reader"
start_mg M24F "dovecot:
  service: stats
  socket: $dc24f/run/stats-reader
  scopes: [user, domain, global]"

# ---- the same sessions on both
echo "    t=$SECONDS s: both Dovecots and mailgauges up"
client() { python3 "$DEMO_DOVECOT_CLIENT" "$@"; }
for v in 23 24; do
  port_var=port$v dir_var=dc$v
  client hold --port "${!port_var}" --password "$DEMO_DOVECOT_PASSWORD" --release "${!dir_var}/release" "$HELD" \
    >"${!dir_var}/hold.out" 2>&1 &
  E2E_PIDS+=("$!")
  (
    client work --port "${!port_var}" --password "$DEMO_DOVECOT_PASSWORD" "${WORK[@]}" || exit 1
    for f in "${FAILING[@]}"; do
      client work --port "${!port_var}" --password "$DEMO_DOVECOT_PASSWORD" "$f" &
    done
    for f in "${FAILING[@]}"; do wait -n || exit 1; done
  ) >"${!dir_var}/work.err" 2>&1 &
  eval "work$v=\$!"
done
e2e_on_exit "touch '$dc23/release' '$dc24/release'"
for v in 23 24; do
  pid_var=work$v dir_var=dc$v
  if ! wait "${!pid_var}"; then
    fail dovecot_stats_sessions "IMAP sessions on $v failed: $(paste -sd' ' "${!dir_var}/work.err")"
    exit 1
  fi
  grep -q held "${!dir_var}/hold.out" ||
    { fail dovecot_stats_sessions "$HELD is not logged in on $v: $(cat "${!dir_var}/hold.out")"; exit 1; }
done

echo "    t=$SECONDS s: sessions done"
# dump V OUT: Dovecot's own view through doveadm (2.4.1 inside its root).
dump() {
  if [ "$1" = 24 ]; then
    dc24_doveadm "$dc24" stats dump -f "count sum" >"$2" 2>&1
  else
    doveadm -c "$dc23/dovecot.conf" stats dump -f "count sum" >"$2" 2>&1
  fi
}
scrape() { http_get "http://127.0.0.1:$1/metrics" "$2"; }

# compare V NAME PORT CONF SAME...: waits until Dovecot's dump holds still
# around a scrape and old stats has every user, then compares.
compare() {
  local v=$1 name=$2 port=$3 conf=$4 dir code out i stable=0
  shift 4
  dir=$(e2e_tmpdir)
  for i in $(seq 1 20); do
    dump "$v" "$dir/dump1" || { sleep 0.5; continue; }
    code=$(scrape "$port" "$dir/scrape")
    dump "$v" "$dir/dump2"
    demo_dovecot_export "$dc23/old-stats" >"$dir/old"
    # Old stats takes a held session's commands once a second.
    held_old=$(awk -F'\t' -v u="$HELD" '$1 == u {print $5}' "$dir/old")
    held_new=$(awk -F'\t' -v m="mailgauge_commands_$HELD" '$1 == m {print $3}' "$dir/dump2")
    if cmp -s "$dir/dump1" "$dir/dump2" && [ -n "$held_old" ] && [ "$held_old" = "$held_new" ]; then
      stable=1
      break
    fi
    sleep 0.5
  done
  if [ "$stable" != 1 ]; then
    fail "${name}_values" "no stable dump that old stats agrees with on $HELD's commands within 10 s (${held_old:-none} / ${held_new:-none})"
    return
  fi
  if [ "$code" != 200 ] || ! grep -q -x 'dovecot_up{scope="user"} 1' "$dir/scrape.body"; then
    fail "${name}_values" "scrape answered $code: $(grep '^dovecot_up' "$dir/scrape.body" | paste -sd' ')"
    return
  fi
  if out=$(python3 "$E2E_DIR/stats_compare.py" dump "$conf" "$dir/dump2" "$dir/scrape.body"); then
    pass "${name}_values ($out)"
  else
    fail "${name}_values" "$(head -n 5 <<<"$out" | paste -sd';')"
  fi
  if out=$(python3 "$E2E_DIR/stats_compare.py" old --held "$HELD" "$dir/old" "$dir/scrape.body" "$@"); then
    pass "${name}_old_stats ($out)"
  else
    fail "${name}_old_stats" "$(head -n 5 <<<"$out" | paste -sd';')"
  fi
  if out=$(promtool check metrics <"$dir/scrape.body" 2>&1); then
    pass "${name}_promtool"
  else
    fail "${name}_promtool" "$(head -n 3 <<<"$out" | paste -sd' ')"
  fi
}
compare 24 dovecot_stats24 "$M24_PORT" "$CONF24" "${SAME24[@]}"
compare 23 dovecot_stats23 "$M23_PORT" "$CONF23F" "${SAME23[@]}"

echo "    t=$SECONDS s: compared"
# ---- strangers: failed logins with new names in new domains, and userdb
# lookups of new names (what LMTP does for each recipient a sender chose)
# rows_and_series V PORT OUT: Dovecot's row names and the scrape's series of
# the user and domain scopes, one per line, sorted.
rows_and_series() {
  dump "$1" "$3.dump" && scrape "$2" "$3" >/dev/null || return 1
  { cut -f 1 "$3.dump" | sed 's/^/row /'
    grep -E '^dovecot_(user|domain)_' "$3.body" | sed 's/ [^ ]*$//; s/^/series /'; } | sort >"$3.keys"
}
global_failures() { sed -n 's/^dovecot_global_auth_failures \(.*\)$/\1/p' "$1.body"; }
d=$(e2e_tmpdir)
if rows_and_series 24 "$M24_PORT" "$d/before" &&
  out=$(client strangers --port "$port24" --count 100 --threads 16 2>&1); then
  for i in $(seq 1 10); do dc24_doveadm "$dc24" user "stranger$i@nowhere$i.test" >/dev/null 2>&1; done
  # The stats process learns of the last failures a moment later.
  for _ in $(seq 1 20); do
    rows_and_series 24 "$M24_PORT" "$d/after" || break
    failed=$(($(global_failures "$d/after") - $(global_failures "$d/before")))
    [ "$failed" -ge 100 ] && break
    sleep 0.5
  done
  added=$(comm -13 "$d/before.keys" "$d/after.keys")
  if [ -z "$added" ] && [ "$failed" = 100 ]; then
    pass "dovecot_stats24_strangers ($out, 10 lookups; no row or series added, dovecot_global_auth_failures +$failed)"
  else
    fail dovecot_stats24_strangers "$out; dovecot_global_auth_failures +$failed; $(wc -l <<<"$added") rows and series added: $(head -n 4 <<<"$added" | paste -sd' ')"
  fi
else
  fail dovecot_stats24_strangers "${out:-no dump or scrape}"
fi

# ---- the names Dovecot files as "empty_user" or as the empty name, with the
# failures per user: LOGIN empty_user, AUTHENTICATE PLAIN with an empty name,
# LOGIN "", and x@empty_user for the domain scope.
if out=$(client strangers --port "$port24f" --count 0 --empty 2>&1); then
  ok=0
  for i in 1 2 3; do
    code=$(scrape "$M24F_PORT" "$d/empty$i")
    if [ "$code" = 200 ] &&
      grep -q -x 'dovecot_up{scope="user"} 1' "$d/empty$i.body" &&
      grep -q -x 'dovecot_up{scope="domain"} 1' "$d/empty$i.body" &&
      grep -q -x 'dovecot_user_auth_failures{user="empty_user"} 3' "$d/empty$i.body" &&
      grep -q -x 'dovecot_user_auth_failures{user="x@empty_user"} 1' "$d/empty$i.body" &&
      grep -q -x 'dovecot_domain_auth_failures{domain="empty_user"} 4' "$d/empty$i.body"; then
      ok=$((ok + 1))
    fi
  done
  if [ "$ok" = 3 ]; then
    pass "dovecot_stats24_empty_names ($out; 3 scrapes whole, the empty_user rows added up)"
  else
    fail dovecot_stats24_empty_names "$out; scrape $code: $(grep -E '^dovecot_(up|user_auth_failures|domain_auth_failures)' "$d/empty3.body" | paste -sd' ' | cut -c 1-400)"
  fi
else
  fail dovecot_stats24_empty_names "$out"
fi
# ---- the wrong socket: old_stats' request on a stats-reader socket
code=$(scrape "$WRONG_PORT" "$WRONG_DIR/scrape")
if grep -q -x 'dovecot_up{scope="user"} 0' "$WRONG_DIR/scrape.body" &&
  grep -q 'dovecot.service' "$WRONG_DIR/stderr" "$WRONG_DIR/mailgauge.log" 2>/dev/null; then
  pass dovecot_stats_wrong_socket
else
  fail dovecot_stats_wrong_socket "scrape $code, $(grep '^dovecot_up' "$WRONG_DIR/scrape.body" | paste -sd' '); log: $(tail -n 2 "$WRONG_DIR/mailgauge.log" | paste -sd' ')"
fi

# mailgauge only reads: Dovecot never saw a command it refused, nor a reset.
if grep -h -E "stats: (Error|Panic|Fatal)" "$dc24/dovecot.log" "$dc23/dovecot.log" |
  grep -v 'EXPORT' >"$dc24/stats-errors"; [ -s "$dc24/stats-errors" ]; then
  fail dovecot_stats_clean "$(head -n 2 "$dc24/stats-errors" | paste -sd' ')"
else
  pass dovecot_stats_clean
fi
