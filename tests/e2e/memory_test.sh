#!/usr/bin/env bash
# Memory after very large scrapes: once idle again, mailgauge's resident set
# goes back under 20 MB after a scrape of a million users and after eight such
# scrapes at once, whatever the allocator kept in its per-thread arenas.
#
# The statistics peer answers every exchange with the same generated reply
# of 1,000,000 users x 2 columns; it and mailgauge see a folder of the test on
# /var/run/dovecot, in a private mount namespace.

source "$(dirname "$0")/lib.sh"
e2e_require_bin

name=memory_after_large_scrapes
if ! e2e_can_unshare; then
  skip $name "needs root and private mount namespaces (unshare --mount)"
  exit 0
fi
mkdir -p /var/run/dovecot

USERS=1000000
LIMIT_KB=$((20 * 1024))

d=$(e2e_tmpdir)
mkdir -p "$d/run"
peer_ok=0
stats_peer_start "$d/run/stats" --users "$USERS" --columns num_logins,num_cmds && peer_ok=1
port=$(e2e_free_port)
mg_write_config "$d/mailgauge.yaml" "$port" "$d/mailgauge.log"
mg_start "$d" "$d/run" /var/run/dovecot -- --config "$d/mailgauge.yaml"
if [ "$peer_ok" = 0 ] || ! mg_wait_listening "$port"; then
  fail $name "the peer or mailgauge did not start"
  tail_of "$d/stderr"
  exit 0
fi

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$MG_PID/status"; }

# settled_kb: the resident set once idle: polled until under the limit, for
# up to 10 s, so a loaded machine gets time to finish the reply.
settled_kb() {
  local kb i
  for i in $(seq 1 20); do
    kb=$(rss_kb)
    [ "$kb" -lt "$LIMIT_KB" ] && break
    sleep 0.5
  done
  echo "$kb"
}

# scrape [CURL_ARGS]: one whole scrape; prints the status code.
scrape() {
  curl -s -o /dev/null --max-time 300 -w '%{http_code}' "$@" "http://127.0.0.1:$port/metrics"
}

start_kb=$(rss_kb)
codes=$(scrape -H 'Accept-Encoding: gzip')
one_kb=$(settled_kb)
pids=()
for i in 1 2 3 4 5 6 7 8; do
  if [ $((i % 2)) = 0 ]; then
    scrape -H 'Accept-Encoding: gzip' >"$d/code$i" &
  else
    scrape >"$d/code$i" &
  fi
  pids+=($!)
done
wait "${pids[@]}"
for i in 1 2 3 4 5 6 7 8; do codes+=" $(cat "$d/code$i")"; done
eight_kb=$(settled_kb)

figures="idle RSS $((start_kb / 1024)) MB at start, $((one_kb / 1024)) MB after one scrape, $((eight_kb / 1024)) MB after eight at once"
if [ "$codes" != "200 200 200 200 200 200 200 200 200" ]; then
  fail $name "scrape statuses: $codes"
elif [ "$one_kb" -ge "$LIMIT_KB" ] || [ "$eight_kb" -ge "$LIMIT_KB" ]; then
  fail $name "$figures; want under $((LIMIT_KB / 1024)) MB"
else
  pass "$name ($figures)"
fi
