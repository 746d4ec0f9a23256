#!/usr/bin/env bash
# The dovecot: block against a real private Dovecot 2.3: the domain, ip and
# global scopes value by value against Dovecot's raw replies, read from the
# stock listener (old-stats under Dovecot's base_dir, where Dovecot puts it);
# the connected filter while an IMAP session is held and after its logout;
# a user= wildcard with a column list. Runs in a private mount namespace with
# an empty /var/run/dovecot, so only the configured socket can answer.

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"

# shellcheck source=dovecot_ns.sh
source "$ROOT/tests/e2e/dovecot_ns.sh"
e2e_enter_dovecot_ns dovecot_scopes promtool "$@"

source "$ROOT/tests/e2e/lib.sh"
e2e_require_bin

USERS=(alice@example.com bob@example.com carol@example.org dave)
# The demonstration's own listener goes to a side path; mailgauge reads the
# stock one, old-stats under base_dir, mode 0600 as Dovecot creates it.
e2e_private_dovecot dovecot_scopes "%d/side-stats" "${USERS[@]}"
STOCK=$dc/run/old-stats
echo "    stock listener: $(stat -c '%A %U' "$STOCK") $STOCK"

# start_mg NAME YAML: one mailgauge with its own folder and port. Sets
# <NAME>_DIR and <NAME>_PORT.
start_mg() {
  local name=$1 dir port
  dir=$(e2e_tmpdir)
  port=$(e2e_free_port)
  mg_write_config "$dir/mailgauge.yaml" "$port" "$dir/mailgauge.log" "$2"
  mg_start "$dir" -- --config "$dir/mailgauge.yaml"
  if ! mg_wait_listening "$port"; then
    fail "dovecot_scopes_$name" "mailgauge did not start: $(tail -n 2 "$dir/stderr" | paste -sd' ')"
    exit 1
  fi
  printf -v "${name}_DIR" %s "$dir"
  printf -v "${name}_PORT" %s "$port"
}

start_mg ALL "dovecot:
  socket: $STOCK
  scopes: [user, domain, ip, global]"
start_mg CONN "dovecot:
  socket: $STOCK
  scopes: [user, domain, ip]
  filter: [connected]"
start_mg WILD "dovecot:
  socket: $STOCK
  filter: ['user=*@example.com']
  columns: [num_logins, num_cmds, auth_successes]"

# raw SCOPE OUT [FILTER...]: Dovecot's raw reply.
raw() {
  local scope=$1 out=$2
  shift 2
  local args=()
  for f in "$@"; do args+=(--filter "$f"); done
  python3 "$DEMO_DOVECOT_CLIENT" export --socket "$STOCK" --scope "$scope" "${args[@]}" >"$out"
}
scrape() { http_get "http://127.0.0.1:$1/metrics" "$2"; }

if ! demo_dovecot_login "$imap_port" "${USERS[@]}" 2>"$dc/login.err"; then
  fail dovecot_scopes_login "IMAP logins failed: $(cat "$dc/login.err")"
  exit 1
fi

# ------------------------------------------------- domain, ip, global
# Once every session has logged out and Dovecot has taken the last report,
# the counters hold still; a scrape between two equal sets of raw replies
# sees exactly them.
stable=0
for i in $(seq 1 15); do
  sleep 1
  for s in user domain ip global; do raw "$s" "$ALL_DIR/$s.1"; done
  [ "$(grep -c 'example' "$ALL_DIR/user.1")" = 3 ] || continue
  code=$(scrape "$ALL_PORT" "$ALL_DIR/scrape")
  same=1
  for s in user domain ip global; do
    raw "$s" "$ALL_DIR/$s.2"
    cmp -s "$ALL_DIR/$s.1" "$ALL_DIR/$s.2" || same=0
  done
  if [ "$same" = 1 ]; then
    stable=1
    break
  fi
done
if [ "$stable" != 1 ]; then
  fail dovecot_scopes_values "no stable raw replies with a row for each user"
else
  bad=""
  for s in user domain ip global; do
    grep -q -x "dovecot_up{scope=\"$s\"} 1" "$ALL_DIR/scrape.body" || bad+=" dovecot_up{scope=$s} not 1;"
    if out=$(python3 "$E2E_DIR/scope_compare.py" "$s" "$ALL_DIR/$s.2" "$ALL_DIR/scrape.body"); then
      echo "    $out"
    else
      bad+=" $s: $(echo "$out" | head -n 3 | paste -sd' ');"
    fi
  done
  if [ "$code" != 200 ]; then
    fail dovecot_scopes_values "scrape answered $code"
  elif [ -n "$bad" ]; then
    fail dovecot_scopes_values "$bad"
  elif ! grep -q -x 'dovecot_domain_num_logins{domain="empty_user"} 1' "$ALL_DIR/scrape.body"; then
    fail dovecot_scopes_values "the user without a domain (dave) does not show as domain empty_user"
  elif ! out=$(promtool check metrics <"$ALL_DIR/scrape.body" 2>&1); then
    fail dovecot_scopes_values "promtool: $(echo "$out" | head -n 3 | paste -sd' ')"
  else
    pass dovecot_scopes_values
  fi
fi

# ------------------------------------------------- user= wildcard, columns
raw user "$WILD_DIR/raw" 'user=*@example.com'
code=$(scrape "$WILD_PORT" "$WILD_DIR/scrape")
raw user "$WILD_DIR/raw2" 'user=*@example.com'
users=$(grep -o '^dovecot_user_num_logins{user="[^"]*"}' "$WILD_DIR/scrape.body" | sort | paste -sd' ')
families=$(grep -o '^dovecot_user_[a-z_]*' "$WILD_DIR/scrape.body" | sort -u | paste -sd' ')
if [ "$code" != 200 ]; then
  fail dovecot_scopes_wildcard "scrape answered $code"
elif [ "$users" != 'dovecot_user_num_logins{user="alice@example.com"} dovecot_user_num_logins{user="bob@example.com"}' ]; then
  fail dovecot_scopes_wildcard "users: $users"
elif [ "$families" != "dovecot_user_auth_successes dovecot_user_num_cmds dovecot_user_num_logins" ]; then
  fail dovecot_scopes_wildcard "families: $families"
elif ! cmp -s "$WILD_DIR/raw" "$WILD_DIR/raw2"; then
  skip dovecot_scopes_wildcard "the raw reply changed during the scrape"
elif ! out=$(python3 "$E2E_DIR/scope_compare.py" user "$WILD_DIR/raw" "$WILD_DIR/scrape.body" num_logins,num_cmds,auth_successes); then
  fail dovecot_scopes_wildcard "$(echo "$out" | head -n 3 | paste -sd' ')"
else
  pass dovecot_scopes_wildcard
fi

# ------------------------------------------------- connected
# Nobody connected: up, but no rows. Then alice holds a session: only her,
# her domain and her address. After her logout: none again.
no_rows() { ! grep -q -E '^dovecot_(user|domain|ip)_' "$1"; }
code=$(scrape "$CONN_PORT" "$CONN_DIR/before")
ok_before=0
if [ "$code" = 200 ] && no_rows "$CONN_DIR/before.body" &&
  [ "$(grep -c -E '^dovecot_up\{scope="(user|domain|ip)"\} 1$' "$CONN_DIR/before.body")" = 3 ]; then
  ok_before=1
fi
cat >"$CONN_DIR/hold.py" <<'PY'
import imaplib, os, sys, time
port, user, password, release = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
m = imaplib.IMAP4("127.0.0.1", port, timeout=10)
m.login(user, password)
m.select("INBOX")
print("held", flush=True)
for _ in range(600):
    if os.path.exists(release):
        break
    time.sleep(0.1)
m.logout()
PY
python3 "$CONN_DIR/hold.py" "$imap_port" alice@example.com "$DEMO_DOVECOT_PASSWORD" "$CONN_DIR/release" >"$CONN_DIR/hold.out" 2>&1 &
holder=$!
E2E_PIDS+=("$holder")
for i in $(seq 1 50); do grep -q held "$CONN_DIR/hold.out" && break; sleep 0.1; done
during_ok=0
for i in $(seq 1 20); do
  scrape "$CONN_PORT" "$CONN_DIR/during" >/dev/null
  rows=$(grep -o -E '^dovecot_(user|domain|ip)_num_logins\{[^}]*\}' "$CONN_DIR/during.body" | sort | paste -sd' ')
  if [ "$rows" = 'dovecot_domain_num_logins{domain="example.com"} dovecot_ip_num_logins{ip="127.0.0.1"} dovecot_user_num_logins{user="alice@example.com"}' ]; then
    during_ok=1
    break
  fi
  sleep 0.25
done
touch "$CONN_DIR/release"
mg_wait_exit "$holder" 10
after_ok=0
for i in $(seq 1 20); do
  sleep 0.25
  scrape "$CONN_PORT" "$CONN_DIR/after" >/dev/null
  if no_rows "$CONN_DIR/after.body" && grep -q -x 'dovecot_up{scope="user"} 1' "$CONN_DIR/after.body"; then
    after_ok=1
    break
  fi
done
if [ "$ok_before" != 1 ]; then
  fail dovecot_scopes_connected "before the session: $(grep -E '^dovecot_' "$CONN_DIR/before.body" | head -n 3 | paste -sd' ')"
elif [ "$during_ok" != 1 ]; then
  fail dovecot_scopes_connected "while alice is connected: ${rows:-no rows}"
elif [ "$after_ok" != 1 ]; then
  fail dovecot_scopes_connected "after logout: $(grep -E '^dovecot_(user|domain|ip)_num_logins' "$CONN_DIR/after.body" | head -n 3 | paste -sd' ')"
else
  pass dovecot_scopes_connected
fi

# Filters never reach Dovecot's log as errors, and no scrape failed.
if grep -q 'Stats client input error' "$dc/dovecot.log"; then
  fail dovecot_scopes_clean "Dovecot refused a request: $(grep -m 1 'Stats client input error' "$dc/dovecot.log")"
elif grep -h 'Failed to scrape socket' "$ALL_DIR/stderr" "$CONN_DIR/stderr" "$WILD_DIR/stderr" >"$dc/failures"; then
  fail dovecot_scopes_clean "$(head -n 1 "$dc/failures")"
else
  pass dovecot_scopes_clean
fi
