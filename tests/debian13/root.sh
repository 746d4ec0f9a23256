#!/usr/bin/env bash
# Makes, or finds ready in its cache, a Debian 13 (trixie) or, with --release 12,
# a Debian 12 (bookworm) root folder for the tests that build or run on that
# release from this Debian 12 host, and prints its path on standard output.
#
#   tests/debian13/root.sh [--release 12|13] KIND     (default 13), KIND one of:
#   base      minbase, apt sources, no daemon starts
#   dovecot   base + the release's Dovecot (dovecot-core, dovecot-imapd),
#             a vmail user (uid 5000), /etc/hosts
#   build     base + the build and package tools and the demonstration
#             Dovecot of scripts/install-deps.sh --demo, run inside it
#   clean     base + nothing else, a fresh copy each call (for installing a
#             package into a clean system); the caller removes it
#   run       base + Prometheus (promtool), systemd (systemd-analyze,
#             systemd-sysusers), curl and python3, no Dovecot (the test
#             installs it as an operator does); a fresh copy each call, the
#             caller removes it
#
# Roots live in MAILGAUGE_CACHE (default /var/cache/mailgauge-tests)/debianN,
# outside the checkout, so only the first run downloads. A root is made in a
# temporary folder and renamed into place when complete; a folder left by an
# interrupted run is never used but removed and made again. The Debian mirror
# is the one apt already uses on this host.
#
# On failure: one line "debianN root: STEP failed: WHY" on standard error and
# exit status 1; every step has a time bound, so nothing hangs. Needs root.

set -euo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT_DIR="$(cd "$HERE/../.." && pwd)"
release=13
if [ "${1:-}" = --release ]; then
  release=${2:-}
  shift 2 || true
fi
case $release in
  12) suite=bookworm ;;
  13) suite=trixie ;;
  *) echo "usage: tests/debian13/root.sh [--release 12|13] base|dovecot|build|clean|run" >&2; exit 2 ;;
esac
CACHE=${MAILGAUGE_CACHE:-/var/cache/mailgauge-tests}/debian$release
# Bumped whenever what a root holds changes, so stale caches are rebuilt.
RECIPE=1
# The build root also follows scripts/install-deps.sh: a changed package list remakes it.
DEPS_SUM=$(sha256sum "$ROOT_DIR/scripts/install-deps.sh" | cut -c 1-16)

kind=${1:-}
case $kind in
  base | dovecot | build | clean | run) ;;
  *) echo "usage: tests/debian13/root.sh [--release 12|13] base|dovecot|build|clean|run" >&2; exit 2 ;;
esac

fail() {
  echo "debian$release root: $1 failed: $2" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || fail "start" "needs root (debootstrap and chroot)"
mkdir -p "$CACHE" || fail "start" "cannot create $CACHE"

# One maker at a time; a second caller waits for the first and then uses its root.
exec 9>"$CACHE/.lock"
flock -w 1800 9 || fail "lock" "another run held $CACHE/.lock for 30 minutes"

# mirror: the Debian archive apt uses here (deb822 sources first, then sources.list).
mirror() {
  local uri
  uri=$(awk '/^URIs:/ {print $2}' /etc/apt/sources.list.d/*.sources 2>/dev/null |
    grep -v -e security -e '^$' | head -n 1 || true)
  if [ -z "$uri" ]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  fi
  echo "${uri%/}"
}

# in_root DIR CMD...: runs CMD in the root with a private /proc, time-bounded.
in_root() {
  local dir=$1
  shift
  timeout 1500 unshare --mount --propagation private --fork \
    sh -c 'mount -t proc proc "$1/proc" && shift && exec chroot "$@"' sh "$dir" "$dir" "$@"
}

apt_in_root() {
  local dir=$1
  shift
  in_root "$dir" env DEBIAN_FRONTEND=noninteractive apt-get -q -y \
    -o Acquire::Retries=2 -o Acquire::http::Timeout=30 -o APT::Install-Recommends=false "$@"
}

# stamp NAME: what a complete root NAME holds in its .mailgauge-root.
stamp() {
  case $1 in
    build) echo "$RECIPE $1 $DEPS_SUM --demo" ;;
    run) echo "$RECIPE $1 without-dovecot" ;;
    *) echo "$RECIPE $1" ;;
  esac
}

ready() { [ -f "$1/.mailgauge-root" ] && [ "$(cat "$1/.mailgauge-root")" = "$(stamp "$2")" ]; }

# finish TMP NAME: marks TMP complete and renames it into place.
finish() {
  stamp "$2" >"$1/.mailgauge-root"
  rm -rf "${CACHE:?}/$2"
  mv "$1" "$CACHE/$2"
}

make_base() {
  local dir=$CACHE/base.tmp log=$CACHE/base.log url free
  ready "$CACHE/base" base && return 0
  rm -rf "$dir" "$CACHE/base"
  command -v debootstrap >/dev/null ||
    timeout 600 apt-get install -q -y debootstrap >"$log" 2>&1 ||
    fail "installing debootstrap" "$(tail -n 1 "$log")"
  free=$(df -P -k "$CACHE" | awk 'NR == 2 {print $4}')
  [ "${free:-0}" -gt 4000000 ] || fail "debootstrap" "less than 4 GB free in $CACHE"
  url=$(mirror)
  [ -n "$url" ] || fail "debootstrap" "no Debian mirror found in /etc/apt/sources.list*"
  # A private mount namespace keeps debootstrap's /proc and /sys mounts off the host.
  if ! timeout 1200 unshare --mount --propagation private \
    debootstrap --variant=minbase "$suite" "$dir" "$url" >"$log" 2>&1; then
    fail "debootstrap (log in $log)" "$(grep -E '^(E|W):' "$log" | tail -n 1)"
  fi
  local security=${url%/debian}/debian-security
  cat >"$dir/etc/apt/sources.list" <<EOF
deb $url $suite main
deb $url $suite-updates main
deb $security $suite-security main
EOF
  # No maintainer script may start a daemon inside the root.
  printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
  chmod 755 "$dir/usr/sbin/policy-rc.d"
  # Without this every Dovecot process looks its own name up in DNS.
  printf '127.0.0.1 localhost %s\n::1 localhost\n' "$(hostname)" >"$dir/etc/hosts"
  apt_in_root "$dir" update >>"$log" 2>&1 || fail "apt-get update in the root (log in $log)" "$(tail -n 1 "$log")"
  apt_in_root "$dir" upgrade >>"$log" 2>&1 || fail "apt-get upgrade in the root (log in $log)" "$(tail -n 1 "$log")"
  apt_in_root "$dir" clean >/dev/null 2>&1 || true
  finish "$dir" base
}

# derive NAME SETUP [FROM]: a copy of FROM (default base) completed by the
# function SETUP DIR LOG.
derive() {
  local name=$1 setup=$2 from=${3:-base} dir=$CACHE/$1.tmp log=$CACHE/$1.log
  ready "$CACHE/$name" "$name" && return 0
  rm -rf "$dir"
  cp -a "$CACHE/$from" "$dir" || fail "copying the $from root" "cp -a $CACHE/$from"
  "$setup" "$dir" "$log"
  apt_in_root "$dir" clean >/dev/null 2>&1 || true
  finish "$dir" "$name"
}

setup_dovecot() {
  local dir=$1 log=$2
  apt_in_root "$dir" install dovecot-core dovecot-imapd >"$log" 2>&1 ||
    fail "installing Dovecot in the root (log in $log)" "$(tail -n 1 "$log")"
  in_root "$dir" sh -c 'getent passwd vmail >/dev/null || useradd --system --uid 5000 --user-group --no-create-home vmail' \
    >>"$log" 2>&1 || fail "adding the vmail user" "$(tail -n 1 "$log")"
}

setup_build() {
  local dir=$1 log=$2
  mkdir -p "$dir/tmp/mailgauge-deps"
  cp "$ROOT_DIR/scripts/install-deps.sh" "$dir/tmp/mailgauge-deps/"
  in_root "$dir" bash /tmp/mailgauge-deps/install-deps.sh --demo >"$log" 2>&1 ||
    fail "installing the build packages in the root (log in $log)" "$(tail -n 1 "$log")"
  rm -rf "$dir/tmp/mailgauge-deps"
}

setup_run() {
  local dir=$1 log=$2
  apt_in_root "$dir" install prometheus systemd curl python3 >"$log" 2>&1 ||
    fail "installing Prometheus and systemd in the root (log in $log)" "$(tail -n 1 "$log")"
}

# fresh NAME: a copy of the cached root NAME in a new folder, without its mark.
fresh() {
  local out
  # Copies a killed caller could not remove; none is used for half a day.
  find "$CACHE" -mindepth 1 -maxdepth 1 -name '*-copy.*' -mmin +720 -exec rm -rf {} + 2>/dev/null || true
  out=$(mktemp -d "$CACHE/$1-copy.XXXXXX") || fail "copying the $1 root" "mktemp in $CACHE"
  cp -a "$CACHE/$1/." "$out/" || { rm -rf "$out"; fail "copying the $1 root" "cp -a $CACHE/$1"; }
  rm -f "$out/.mailgauge-root"
  echo "$out"
}

make_base
case $kind in
  base) echo "$CACHE/base" ;;
  dovecot)
    derive dovecot setup_dovecot
    echo "$CACHE/dovecot"
    ;;
  build)
    derive build setup_build
    echo "$CACHE/build"
    ;;
  clean) fresh base ;;
  run)
    derive run setup_run
    fresh run
    ;;
esac
