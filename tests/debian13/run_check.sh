#!/usr/bin/env bash
# Run inside the Debian 13 build root, in a network namespace of its own, by
# stage.sh: scripts/run.sh on a Debian 13 host without a Dovecot statistics
# source must start its demonstration Dovecot 2.4, serve that Dovecot's
# per-user figures on port 9107, and stop everything on Ctrl-C (SIGINT).
# The first failure ends it with one line "run_check.sh: what broke".
# MAILGAUGE_BUILD_DIR is the built tree run.sh uses.
set -uo pipefail
ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
out=/tmp/run.out
broke() {
  echo "run_check.sh: $*"
  echo "--- the end of run.sh's output:"
  tail -n 20 "$out"
  exit 1
}
dovecots() { grep -l -x dovecot /proc/[0-9]*/comm 2>/dev/null | wc -l; }

[ "$(dovecots)" = 0 ] || broke "a Dovecot runs before the check"
# As from a terminal: SIGINT reaches the script, not ignored as in a background job.
env --default-signal=INT bash "$ROOT/scripts/run.sh" >"$out" 2>&1 &
run=$!
body=/tmp/metrics.txt
for _ in $(seq 1 600); do
  kill -0 "$run" 2>/dev/null || broke "run.sh ended before serving"
  curl -fsS -o "$body" http://127.0.0.1:9107/metrics 2>/dev/null && break
  sleep 0.2
done
[ -s "$body" ] || broke "nothing served on 127.0.0.1:9107 within 120 s"
grep -q '^run.sh: started a demonstration Dovecot serving .*/run/stats-reader' "$out" ||
  broke "run.sh did not say it started a demonstration Dovecot 2.4"
grep -E -q '^dovecot_user_[a-z_]+\{user="alice@example.com"\} [1-9]' "$body" ||
  broke "no figure of alice@example.com from the demonstration Dovecot: $(grep '^dovecot' "$body" | head -n 5)"
kill -INT "$run"
for _ in $(seq 1 100); do
  kill -0 "$run" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$run" 2>/dev/null && broke "run.sh still runs 10 s after SIGINT"
wait "$run"
status=$?
[ "$status" = 0 ] || [ "$status" = 130 ] || broke "run.sh ended with status $status after SIGINT"
[ "$(dovecots)" = 0 ] || broke "the demonstration Dovecot still runs after run.sh ended"
echo "run_check.sh: run.sh served Dovecot 2.4's figures and stopped on SIGINT"
