#!/usr/bin/env bash
# Opens mailgauge's landing page in headless Chromium and checks what a person
# would see: title and heading, the two links in order (the first to the
# configured metrics path), the version, the icon in the tab, no console
# errors. The screenshot is kept as tests/e2e/artifacts/landing_page.png.
#
#   MAILGAUGE_BIN=build/mailgauge tests/e2e/landing_page_test.sh
#
# Installs Debian's chromium (and python3) when missing. Prints
# "PASS landing_page" or "FAIL landing_page: why"; exit status 0 or 1.

set -uo pipefail

NAME=landing_page
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BIN=${MAILGAUGE_BIN:-$ROOT/build/mailgauge}
VERSION=${MAILGAUGE_VERSION:-1.0.0}
METRICS_PATH=/stats
ARTIFACTS=$HERE/artifacts

fail() {
  echo "FAIL $NAME: $*"
  exit 1
}

work=$(mktemp -d /tmp/mailgauge-landing.XXXXXX) || fail "cannot make a temp folder"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[ -x "$BIN" ] || fail "no mailgauge binary at $BIN (set MAILGAUGE_BIN)"
mkdir -p "$ARTIFACTS" || fail "cannot create $ARTIFACTS"

apt_install() {
  if [ -z "${APT_UPDATED:-}" ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update >>"$work/apt.log" 2>&1 || return 1
    APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y "$@" >>"$work/apt.log" 2>&1
}
PYTHON=$(command -v python3 || true)
if [ -z "$PYTHON" ]; then
  apt_install python3 || fail "python3 is missing and could not be installed: $(tail -n 1 "$work/apt.log")"
  PYTHON=$(command -v python3)
fi
CHROMIUM=$(command -v chromium || true)
if [ -z "$CHROMIUM" ]; then
  apt_install chromium || fail "chromium is missing and could not be installed: $(tail -n 1 "$work/apt.log")"
  CHROMIUM=$(command -v chromium)
fi

# 19107 unless something already listens there.
port=$("$PYTHON" "$ROOT/scripts/free_port.py" 19107) || fail "no free port"

cat >"$work/mailgauge.yaml" <<YAML
log:
  level: debug
  log_path: $work/log/mailgauge.log
address: 127.0.0.1
port: $port
metricsPath: $METRICS_PATH
YAML

"$BIN" --config "$work/mailgauge.yaml" >"$work/stdout" 2>"$work/stderr" &
pid=$!
base="http://127.0.0.1:$port"

# Ready once the health check answers.
up=""
for _ in $(seq 1 100); do
  kill -0 "$pid" 2>/dev/null || fail "mailgauge exited at start: $(tail -n 3 "$work/stderr" | tr '\n' ' ')"
  if "$PYTHON" -c "import urllib.request,sys; urllib.request.urlopen(sys.argv[1], timeout=1)" "$base/healthz" 2>/dev/null; then
    up=1
    break
  fi
  sleep 0.1
done
[ -n "$up" ] || fail "mailgauge did not answer on $base/healthz"

why=$("$PYTHON" "$HERE/landing_page_browser.py" "$CHROMIUM" "$base" "$METRICS_PATH" "$VERSION" \
  "$ARTIFACTS/landing_page.png" "$work" 2>&1)
status=$?
[ $status -eq 0 ] || fail "${why:-browser check exited with $status}"
kill -0 "$pid" 2>/dev/null || fail "mailgauge died during the test: $(tail -n 3 "$work/stderr" | tr '\n' ' ')"
echo "PASS $NAME"
