#!/usr/bin/env bash
# The Debian 12 stage of the test command.
#
#   bash tests/debian12/stage.sh
#
# Builds the Debian package from the release tree this Debian 12 host built
# (MAILGAUGE_BUILD_DIR, default build/) and follows the README's steps on
# Debian 12 in a fresh Debian 12 root with Prometheus (tests/debian13/root.sh
# --release 12, cached): installs the package and Debian 12's Dovecot 2.3,
# enables the package's Dovecot fragment, checks the systemd unit, starts
# mailgauge as the unit does on the packaged configuration as installed, logs
# users in and has promtool check what it serves from Dovecot's old
# statistics (tests/debian13/scrape.sh).
#
# One line per step, "PASS debian12_STEP" or "FAIL debian12_STEP: why", and
# "debian12: N passed, N failed, N skipped" at the end; exit status 1 on any
# FAIL. A step whose prerequisite failed is skipped. Every step has a time
# bound. Logs stay in build/test-logs/debian12/. Needs root.

set -uo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
SHARED=$ROOT/tests/debian13
TREE=${MAILGAUGE_BUILD_DIR:-$ROOT/build}
LOGS=$TREE/test-logs/debian12
# Packages apt fetched into the roots, kept so that later runs need no download.
APT_CACHE=${MAILGAUGE_CACHE:-/var/cache/mailgauge-tests}/debian12/apt-archives

. "$SHARED/stage_common.sh"
stage_start debian12

# 1. The package of the tree built here, its dependencies Debian 12's.
deb=""
if [ ! -x "$TREE/mailgauge" ]; then
  skip package "no built tree in $TREE"
else
  rm -f "$TREE"/mailgauge_*.deb
  (cd "$TREE" && timeout 600 cpack -G DEB) >"$LOGS/cpack.log" 2>&1
  status=$?
  if [ "$status" = 0 ] && deb=$(ls "$TREE"/mailgauge_*.deb 2>/dev/null | head -n 1) && [ -n "$deb" ]; then
    depends=$(dpkg-deb -f "$deb" Depends)
    if [[ $depends != *libfmt9* ]]; then
      fail package "its dependencies are not Debian 12's: $depends"
      deb=""
    else
      pass package
    fi
  else
    fail package "$(why "$status" "$LOGS/cpack.log")"
    deb=""
  fi
fi

# 2. The README's steps on Debian 12 in a fresh root with Prometheus and
#    systemd: the package and Debian 12's dovecot-imapd installed with apt,
#    the Dovecot fragment enabled and Dovecot reloaded as written there, the
#    unit checked, mailgauge started as the unit starts it, users logged in,
#    their series found and the scrape checked by promtool. The installs need
#    the network; the rest runs in a network namespace of its own, so that
#    Dovecot's stock ports and mailgauge's are its own.
if [ -z "$deb" ]; then
  skip scrape "no package"
else
  t0=$SECONDS
  if ! root_dir=$(bash "$SHARED/root.sh" --release 12 run 2>"$LOGS/root-run.log"); then
    fail scrape "$(tail -n 1 "$LOGS/root-run.log")"
  else
    copies+=("$root_dir")
    echo "debian12: root ready in $((SECONDS - t0)) s"
    readme_steps 12 "$root_dir" "$deb"
  fi
  echo "debian12: the README's steps in $((SECONDS - t0)) s"
fi

finish
