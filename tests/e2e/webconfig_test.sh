#!/usr/bin/env bash
# The web configuration file against the built binary: basic authentication on
# every path, configured headers, reload of passwords and certificates, TLS with
# each client authentication type and version limits (curl, openssl s_client),
# a real Prometheus scraping over https with basic auth, and a table of invalid
# files that must stop start-up with one line and exit status 1.
#
# Certificates are the fixtures of tests/fixtures/webconfig, hashes are made
# with htpasswd -B. Every instance runs in a private mount namespace on free ports.

source "$(dirname "$0")/lib.sh"
e2e_require_bin

if ! e2e_can_unshare; then
  skip webconfig "needs root and private mount namespaces (unshare --mount)"
  exit 0
fi
for tool in openssl htpasswd curl; do
  if ! command -v $tool >/dev/null; then
    skip webconfig "$tool is not installed (scripts/install-deps.sh --test)"
    exit 0
  fi
done
mkdir -p /var/run/dovecot

W=$(e2e_tmpdir)

# The test certificates: the CA, server and renewed (both for localhost and
# 127.0.0.1), client, and rogue, a client certificate from nobody the server trusts.
if ! cp "$E2E_ROOT"/tests/fixtures/webconfig/*.crt "$E2E_ROOT"/tests/fixtures/webconfig/*.key "$W/" ||
  ! cp "$W/server.crt" "$W/tls.crt" || ! cp "$W/server.key" "$W/tls.key"; then
  fail webconfig_setup "the test certificates could not be copied"
  exit 1
fi
bcrypt_of() { printf %s "$1" | htpasswd -niB x | cut -d: -f2- | tr -d '\n'; }
HASH_ALICE=$(bcrypt_of alice123)
HASH_NEW=$(bcrypt_of new-secret)

# start_web WEB_YAML [MAIN_EXTRA_YAML]: an instance whose web configuration file
# web.yml holds WEB_YAML (no key at all when WEB_YAML is "-"); the certificates
# are copied next to it. Configuration, web.yml and certificates are in I_ETC, a
# folder below the working directory I_DIR, so every relative path is taken from
# the folder of the file naming it. Sets I_DIR, I_ETC, I_PORT, I_LOG, MG_PID.
start_web() {
  local web=$1 extra=${2:-}
  I_DIR=$(e2e_tmpdir)
  I_PORT=$(e2e_free_port)
  I_LOG=$I_DIR/log/mailgauge.log
  I_ETC=$I_DIR/etc
  mkdir -p "$I_DIR/run" "$I_ETC"
  cp "$W"/*.crt "$W"/*.key "$I_ETC/"
  fake_stats_start "$I_DIR/run" || return 1
  if [ "$web" != - ]; then
    printf '%s\n' "$web" >"$I_ETC/web.yml"
    extra="web_config_file: web.yml
$extra"
  fi
  mg_write_config "$I_ETC/mailgauge.yaml" "$I_PORT" "$I_LOG" "$extra"
  mg_start "$I_DIR" "$I_DIR/run" /var/run/dovecot -- --config "$I_ETC/mailgauge.yaml"
}

# wait_port PORT: waits up to 10 s for the port to accept; fails when the process ended.
wait_port() {
  local i
  for i in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    kill -0 "$MG_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stop_instance: stops the current instance.
stop_instance() {
  kill -TERM "$MG_PID" 2>/dev/null
  mg_wait_exit "$MG_PID" 10 || true
}

# exchange URL [CURL_ARGS...]: "status|WWW-Authenticate|X-Frame-Options|body" of one request.
exchange() {
  local url=$1 out
  shift
  out=$(mktemp "$I_DIR/x.XXXXXX")
  local code
  code=$(http_get "$url" "$out" "$@")
  printf '%s|%s|%s|%s' "$code" "$(header_value "$out.headers" WWW-Authenticate)" \
    "$(header_value "$out.headers" X-Frame-Options)" "$(head -c 200 "$out.body" | tr '\n' '~')"
}

# raw_replies BASE: status lines, headers without Date and bodies of a few paths.
raw_replies() {
  local p
  for p in / /healthz /favicon.ico /nope; do
    printf '== %s\n' "$p"
    curl -s --max-time 10 -D - -o - "$1$p" | grep -a -v -i "^date:" | md5sum
  done
}

test_default_unchanged() {
  local name=webconfig_default_unchanged
  start_web - || { fail $name "no fake statistics peer"; return; }
  if ! wait_port "$I_PORT"; then fail $name "no instance without the key"; tail_of "$I_DIR/stderr"; return; fi
  local base want want_out
  base=http://127.0.0.1:$I_PORT
  want=$(raw_replies "$base")
  want_out=$(sed "s/$I_PORT/PORT/" "$I_DIR/stdout")
  stop_instance
  local variant
  for variant in empty-value empty-file; do
    if [ $variant = empty-value ]; then
      start_web - 'web_config_file: ""'
    else
      start_web ''
    fi
    if ! wait_port "$I_PORT"; then
      fail $name "$variant: no answer"
      tail_of "$I_DIR/stderr"
      continue
    fi
    local got got_out
    got=$(raw_replies "http://127.0.0.1:$I_PORT")
    got_out=$(sed "s/$I_PORT/PORT/" "$I_DIR/stdout")
    stop_instance
    if [ "$got" != "$want" ]; then
      fail $name "$variant: replies differ from those without the key"
    elif [ "$got_out" != "$want_out" ]; then
      fail $name "$variant: standard output differs: $got_out"
    else
      pass "$name ($variant)"
    fi
  done
}

test_basic_auth_plain() {
  local name=webconfig_basic_auth
  start_web "basic_auth_users:
  alice: $HASH_ALICE
http_server_config:
  headers:
    X-Frame-Options: deny" || { fail $name "no fake statistics peer"; return; }
  if ! wait_port "$I_PORT"; then fail $name "no answer"; tail_of "$I_DIR/stderr"; return; fi
  local base=http://127.0.0.1:$I_PORT ok=1 path creds want got
  # path | credentials | status | WWW-Authenticate | X-Frame-Options
  while IFS='|' read -r path creds want; do
    [ -n "$path" ] || continue
    if [ "$creds" = none ]; then
      got=$(exchange "$base$path")
    else
      got=$(exchange "$base$path" -u "$creds")
    fi
    if [[ $got != "$want"* ]]; then
      fail $name "$path with $creds: got $got, want $want..."
      ok=0
    fi
  done <<'EOF'
/metrics|alice:alice123|200||deny|
/|alice:alice123|200||deny|
/healthz|alice:alice123|200||deny|
/favicon.ico|alice:alice123|200||deny|
/nope|alice:alice123|404||deny|
/metrics|alice:wrong|401|Basic|deny|Unauthorized~
/metrics|mallory:alice123|401|Basic|deny|Unauthorized~
/metrics|none|401|Basic|deny|Unauthorized~
/healthz|none|401|Basic|deny|Unauthorized~
/|none|401|Basic|deny|Unauthorized~
/favicon.ico|none|401|Basic|deny|Unauthorized~
/nope|none|401|Basic|deny|Unauthorized~
EOF
  if grep -q -F -e alice123 -e 'YWxpY2U6YWxpY2UxMjM' "$I_LOG" "$I_DIR/stderr"; then
    fail $name "a password or an Authorization header reached the log"
    ok=0
  fi
  [ $ok = 1 ] && pass $name

  # A changed password takes effect without a restart; a broken file keeps the last good one.
  name=webconfig_reload_users
  printf 'basic_auth_users:\n  alice: %s\n' "$HASH_NEW" >"$I_ETC/web.yml"
  local old new
  old=$(exchange "$base/metrics" -u alice:alice123)
  new=$(exchange "$base/metrics" -u alice:new-secret)
  if [[ $old != 401* || $new != 200* ]]; then
    fail $name "after the change: old password $old, new password $new"
  else
    printf 'basic_auth_users:\n  alice: doe\n' >"$I_ETC/web.yml"
    local i
    for i in 1 2 3; do new=$(exchange "$base/metrics" -u alice:new-secret); done
    local n
    n=$(grep -c 'keeping the last good settings' "$I_LOG")
    if [[ $new != 200* ]]; then
      fail $name "a broken file dropped the last good users: $new"
    elif [ "$n" != 1 ]; then
      fail $name "the broken file was logged $n times, want once"
      tail_of "$I_LOG"
    elif ! grep 'keeping the last good settings' "$I_LOG" | grep -q 'basic_auth_users.alice: not a bcrypt hash'; then
      fail $name "the log does not say why"
      tail_of "$I_LOG"
    else
      pass $name
    fi
  fi
  stop_instance
}

# The table of invalid files: each stops start-up with one line naming the key.
test_invalid_files() {
  local name=webconfig_invalid
  local tls="tls_server_config:
  cert_file: server.crt
  key_file: server.key"
  local cases=(
    "missing file|@missing|no such file or directory"
    "syntax error|a: [|yaml: line"
    "unknown key|tls_server_config:
  certfile: server.crt|tls_server_config.certfile: unknown key"
    "unknown version|$tls
  min_version: TLS14|unknown TLS version: TLS14"
    "unknown cipher|$tls
  cipher_suites: [TLS_RSA_WITH_AES_128_CBC_SHA256]|unknown cipher: TLS_RSA_WITH_AES_128_CBC_SHA256"
    "not bcrypt|basic_auth_users:
  john: doe|basic_auth_users.john: not a bcrypt hash"
    "forbidden header|http_server_config:
  headers:
    Server: x|HTTP header \"Server\" can not be configured"
    "certificate without key|tls_server_config:
  cert_file: server.crt|missing one of key or key_file"
    "key of another certificate|tls_server_config:
  cert_file: server.crt
  key_file: client.key|private key does not match public key"
    "missing certificate file|tls_server_config:
  cert_file: nothere.crt
  key_file: server.key|tls_server_config.cert_file: open"
    "client CA without policy|$tls
  client_ca_file: ca.crt|without a Client Auth Policy"
    "undecodable main file|@main|cannot be decoded"
  )
  local c label web want
  for c in "${cases[@]}"; do
    label=${c%%|*}
    web=${c#*|}
    want=${web##*|}
    web=${web%|*}
    case $web in
      @missing) start_web - 'web_config_file: nothere.yml' ;;
      @main) start_web '' 'port: "not a number"' ;;
      *) start_web "$web" ;;
    esac
    if ! mg_wait_exit "$MG_PID" 10; then
      fail "$name ($label)" "still running after 10 s"
      stop_instance
      continue
    fi
    local last
    last=$(last_line "$I_DIR/stderr")
    if [ "$MG_STATUS" != 1 ]; then
      fail "$name ($label)" "exit status $MG_STATUS, want 1"
    elif [[ $last != *web_config_file* || $last != *"$want"* ]]; then
      fail "$name ($label)" "last line of stderr: $last; want web_config_file and: $want"
    elif grep -q Listening "$I_DIR/stdout"; then
      fail "$name ($label)" "it printed a listening line"
    else
      pass "$name ($label)"
    fi
  done
}

# --- TLS ---

TLS_WEB="tls_server_config:
  cert_file: tls.crt
  key_file: tls.key"

# start_tls EXTRA_WEB_YAML [MAIN_EXTRA_YAML]: a TLS instance with the server
# certificate as tls.crt/tls.key.
start_tls() {
  start_web "$TLS_WEB
$1" "${2:-}"
}

tls_served() {
  start_tls ""
  if wait_port "$I_PORT"; then
    stop_instance
    return 0
  fi
  TLS_WHY=$(last_line "$I_DIR/stderr")
  return 1
}

https() { exchange "https://127.0.0.1:$I_PORT$1" --cacert "$W/ca.crt" "${@:2}"; }

test_tls_basics() {
  local name=webconfig_tls_auth
  start_tls "basic_auth_users:
  alice: $HASH_ALICE" "http:
  read_header_timeout: 1s" || return
  if ! wait_port "$I_PORT"; then fail $name "no answer"; tail_of "$I_DIR/stderr"; return; fi
  local ok=1 got
  got=$(https /metrics -u alice:alice123)
  [[ $got == 200* ]] || { fail $name "right password: $got"; ok=0; }
  for creds in alice:wrong mallory:alice123 none; do
    if [ $creds = none ]; then got=$(https /metrics); else got=$(https /metrics -u $creds); fi
    [[ $got == "401|Basic|"* ]] || { fail $name "$creds: $got"; ok=0; }
  done
  [ $ok = 1 ] && pass $name

  name=webconfig_plain_to_tls_port
  local plain lines
  plain=$(curl -s --max-time 5 "http://127.0.0.1:$I_PORT/metrics" || true)
  got=$(https /metrics -u alice:alice123)
  sleep 0.2
  lines=$(grep -c 'client sent an HTTP request to an HTTPS server' "$I_LOG")
  if [[ $plain != "Client sent an HTTP request to an HTTPS server." ]]; then
    fail $name "plain HTTP got: $plain"
  elif [[ $got != 200* ]]; then
    fail $name "the next TLS request got $got"
  elif ! kill -0 "$MG_PID" 2>/dev/null; then
    fail $name "the process ended"
  elif [ "$lines" != 1 ] || ! grep 'client sent an HTTP request' "$I_LOG" | grep -q '^\[DEBUG\]'; then
    fail $name "want one debug line, found $lines"
    tail_of "$I_LOG"
  else
    pass $name
  fi

  # A client that connects and says nothing is dropped by the read-header deadline.
  name=webconfig_silent_tls_client
  local t0=$SECONDS closed
  closed=$(timeout 10 python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.settimeout(8)
print("closed" if s.recv(1) == b"" else "data")' "$I_PORT" 2>&1)
  if [ "$closed" = closed ] && [ $((SECONDS - t0)) -le 4 ]; then
    pass $name
  else
    fail $name "after $((SECONDS - t0)) s: $closed"
  fi

  name=webconfig_rotation
  local before after
  subject() { openssl s_client -connect "127.0.0.1:$I_PORT" </dev/null 2>/dev/null | openssl x509 -noout -subject 2>/dev/null; }
  before=$(subject)
  cp "$W/renewed.crt" "$I_ETC/tls.crt.new" && cp "$W/renewed.key" "$I_ETC/tls.key.new"
  mv "$I_ETC/tls.key.new" "$I_ETC/tls.key" && mv "$I_ETC/tls.crt.new" "$I_ETC/tls.crt"
  after=$(subject)
  got=$(https /metrics -u alice:alice123)
  if [[ $before != *"CN = localhost"* ]]; then
    fail $name "before: $before"
  elif [[ $after != *"CN = renewed.localhost"* ]]; then
    fail $name "after replacing the files the server presents: $after"
  elif [[ $got != 200* ]]; then
    fail $name "request with the renewed certificate: $got"
  else
    pass $name
  fi
  stop_instance
}

test_client_auth() {
  local name=webconfig_client_auth
  # type | client certificate (none, client, rogue) | expected: ok or refused
  local rows="NoClientCert none ok
RequestClientCert none ok
RequestClientCert rogue ok
RequireAnyClientCert none refused
RequireAnyClientCert rogue ok
VerifyClientCertIfGiven none ok
VerifyClientCertIfGiven client ok
VerifyClientCertIfGiven rogue refused
RequireAndVerifyClientCert none refused
RequireAndVerifyClientCert client ok
RequireAndVerifyClientCert rogue refused"
  local type cert want last_type=""
  while read -r type cert want; do
    if [ "$type" != "$last_type" ]; then
      [ -n "$last_type" ] && stop_instance
      local ca=""
      [ "$type" != NoClientCert ] && ca="  client_ca_file: ca.crt"
      start_tls "  client_auth_type: $type
$ca" || return
      wait_port "$I_PORT" || { fail "$name ($type)" "no answer"; tail_of "$I_DIR/stderr"; last_type=""; continue; }
      last_type=$type
    fi
    local args=() code
    [ "$cert" != none ] && args=(--cert "$W/$cert.crt" --key "$W/$cert.key")
    code=$(curl -s --max-time 5 -o /dev/null -w '%{http_code}' --cacert "$W/ca.crt" "${args[@]}" \
      "https://127.0.0.1:$I_PORT/healthz")
    if { [ $want = ok ] && [ "$code" = 200 ]; } || { [ $want = refused ] && [ "$code" = 000 ]; }; then
      pass "$name ($type, $cert)"
    else
      fail "$name ($type, $cert)" "got HTTP $code, want $want"
    fi
  done <<<"$rows"
  [ -n "$last_type" ] && stop_instance
}

test_versions() {
  local name=webconfig_min_version
  start_tls "  min_version: TLS13" || return
  if ! wait_port "$I_PORT"; then fail $name "no answer"; tail_of "$I_DIR/stderr"; return; fi
  local v12 v13
  v12=$(openssl s_client -connect "127.0.0.1:$I_PORT" -tls1_2 </dev/null 2>&1 | grep -c 'Cipher is (NONE)\|alert')
  v13=$(openssl s_client -connect "127.0.0.1:$I_PORT" -tls1_3 </dev/null 2>&1 | grep -c 'Protocol  *: TLSv1.3\|TLSv1.3, Cipher')
  if [ "$v12" = 0 ]; then
    fail $name "a TLS 1.2 handshake was accepted below the minimum TLS 1.3"
  elif [ "$v13" = 0 ]; then
    fail $name "TLS 1.3 was refused"
  else
    pass $name
  fi
  stop_instance
}

test_prometheus() {
  local name=webconfig_prometheus
  if ! command -v prometheus >/dev/null; then
    skip $name "prometheus is not installed (scripts/install-deps.sh --test)"
    return
  fi
  start_tls "basic_auth_users:
  alice: $HASH_ALICE" || return
  if ! wait_port "$I_PORT"; then fail $name "no answer"; tail_of "$I_DIR/stderr"; return; fi
  local P P_PORT
  P=$(e2e_tmpdir)
  P_PORT=$(e2e_free_port)
  cp "$W/ca.crt" "$P/"
  printf 'alice123\n' >"$P/good.txt"
  printf 'wrong\n' >"$P/bad.txt"
  cat >"$P/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: good
    scheme: https
    tls_config:
      ca_file: ca.crt
    basic_auth:
      username: alice
      password_file: good.txt
    static_configs:
      - targets: ['127.0.0.1:$I_PORT']
  - job_name: bad
    scheme: https
    tls_config:
      ca_file: ca.crt
    basic_auth:
      username: alice
      password_file: bad.txt
    static_configs:
      - targets: ['127.0.0.1:$I_PORT']
EOF
  prometheus --config.file="$P/prometheus.yml" --storage.tsdb.path="$P/data" \
    --web.listen-address="127.0.0.1:$P_PORT" >"$P/log" 2>&1 &
  local ppid=$!
  E2E_PIDS+=("$ppid")
  local api=http://127.0.0.1:$P_PORT/api/v1 i targets=""
  for i in $(seq 1 60); do
    targets=$(curl -s --max-time 2 "$api/targets" || true)
    if python3 - "$targets" <<'EOF'; then break; fi
import json, sys
t = json.loads(sys.argv[1] or "{}").get("data", {}).get("activeTargets", [])
h = {x["labels"]["job"]: x["health"] for x in t}
sys.exit(0 if h.get("good") == "up" and h.get("bad") == "down" else 1)
EOF
    sleep 0.5
  done
  local verdict
  verdict=$(python3 - "$targets" <<'EOF'
import json, sys
t = json.loads(sys.argv[1] or "{}").get("data", {}).get("activeTargets", [])
h = {x["labels"]["job"]: (x["health"], x.get("lastError", "")) for x in t}
good, bad = h.get("good", ("?", "")), h.get("bad", ("?", ""))
if good[0] != "up":
    print(f"job good is {good[0]}: {good[1]}")
elif bad[0] != "down" or "401" not in bad[1]:
    print(f"job bad is {bad[0]} ({bad[1]}), want down with a 401")
EOF
)
  if [ -n "$verdict" ]; then
    fail $name "$verdict"
  else
    # Prometheus's samples of the statistics against a direct scrape of the same reply,
    # compared as numbers (the two write them differently: 6e-06 and 0.000006).
    local direct stored verdict2
    direct=$(curl -s --cacert "$W/ca.crt" -u alice:alice123 "https://127.0.0.1:$I_PORT/metrics" | grep '^dovecot_')
    stored=$(curl -s -G --data-urlencode 'query={job="good",__name__=~"dovecot_.*"}' "$api/query")
    verdict2=$(python3 - "$direct" "$stored" <<'EOF'
import json, sys
direct = {}
for line in sys.argv[1].splitlines():
    series, value = line.rsplit(" ", 1)
    direct[series] = float(value)
stored = {}
for r in json.loads(sys.argv[2] or "{}").get("data", {}).get("result", []):
    m = r["metric"]
    name = m.pop("__name__")
    m.pop("job", None)
    m.pop("instance", None)
    labels = ",".join(f'{k}="{v}"' for k, v in sorted(m.items()))
    stored[f"{name}{{{labels}}}" if labels else name] = float(r["value"][1])
if not direct:
    print("the direct scrape has no dovecot_ samples")
elif direct != stored:
    diff = sorted(set(direct.items()) ^ set(stored.items()))[:4]
    print(f"samples differ: {diff}")
EOF
)
    if [ -n "$verdict2" ]; then
      fail $name "$verdict2"
    else
      pass $name
    fi
  fi
  kill -TERM "$ppid" 2>/dev/null
  wait "$ppid" 2>/dev/null
  e2e_forget "$ppid"
  stop_instance
}

test_default_unchanged
test_basic_auth_plain
test_invalid_files
if tls_served; then
  test_tls_basics
  test_client_auth
  test_versions
  test_prometheus
else
  fail webconfig_tls "an instance with a valid TLS file did not listen: $TLS_WHY"
fi
