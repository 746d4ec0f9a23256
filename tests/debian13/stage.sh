#!/usr/bin/env bash
# The Debian 13 stage of the test command, run from this Debian 12 host.
#
#   bash tests/debian13/stage.sh
#
# Inside cached Debian 13 roots (tests/debian13/root.sh): builds the release
# tree with Debian 13's g++ and libraries, warnings as errors, in
# build-debian13/; runs its unit tests; runs scripts/run.sh with its
# demonstration Dovecot 2.4 and stops it; builds the Debian package; installs
# it into a fresh clean root, runs it and purges it; follows the README's
# steps on Debian 13 in a fresh root with Prometheus: installs the package and
# Debian 13's Dovecot, enables the package's Dovecot fragment, checks the
# systemd unit, starts mailgauge as the unit does and has promtool check what
# it serves from that Dovecot.
# The checkout is mounted into the roots at its own path.
#
# One line per step, "PASS debian13_STEP" or "FAIL debian13_STEP: why", and
# "debian13: N passed, N failed, N skipped" at the end; exit status 1 on any
# FAIL. A step whose prerequisite failed is skipped. Every step has a time
# bound. Logs stay in build-debian13/test-logs/. Needs root.

set -uo pipefail

HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
TREE=$ROOT/build-debian13
LOGS=$TREE/test-logs
JOBS=${MAILGAUGE_JOBS:-2}
# Packages apt fetched into the roots, kept so that later runs need no download.
APT_CACHE=${MAILGAUGE_CACHE:-/var/cache/mailgauge-tests}/debian13/apt-archives

. "$HERE/stage_common.sh"
stage_start debian13

# root KIND: sets root_dir to a Debian 13 root of KIND; a fresh copy is
# removed when the stage ends.
root() {
  root_dir=$(bash "$HERE/root.sh" "$1" 2>"$LOGS/root-$1.log") || return 1
  case $1 in clean | run) copies+=("$root_dir") ;; esac
}

# 1. The build root: made once, then reused from the cache.
t0=$SECONDS
if root build; then
  build_root=$root_dir
else
  fail roots "$(tail -n 1 "$LOGS/root-build.log")"
  finish
fi
echo "debian13: build root ready in $((SECONDS - t0)) s"

# The checkout is seen inside a root wherever it lies, under /tmp too (where the
# root's own /tmp is mounted).
under_tmp=$(mktemp -d /tmp/mailgauge-checkout.XXXXXX)
copies+=("$under_tmp")
echo here >"$under_tmp/marker"
if ! in_root 60 "$build_root" test -f "$ROOT/CMakeLists.txt" >"$LOGS/mounts.log" 2>&1; then
  fail mounts "the checkout $ROOT is not seen inside the root (log in $LOGS/mounts.log)"
elif ! IN_ROOT_SRC=$under_tmp in_root 60 "$build_root" test -f "$under_tmp/marker" >>"$LOGS/mounts.log" 2>&1; then
  fail mounts "a checkout under /tmp ($under_tmp) is not seen inside the root"
else
  pass mounts
fi

# 2. The release tree with Debian 13's toolchain, warnings as errors.
t0=$SECONDS
built=0
in_root 600 "$build_root" cmake -S "$ROOT" -B "$TREE" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DMAILGAUGE_WERROR=ON >"$LOGS/configure.log" 2>&1
status=$?
if [ "$status" != 0 ]; then
  fail build "configure: $(why "$status" "$LOGS/configure.log")"
else
  in_root 2400 "$build_root" ninja -C "$TREE" -j"$JOBS" >"$LOGS/build.log" 2>&1
  status=$?
  if [ "$status" = 0 ]; then
    pass build
    built=1
  else
    fail build "$(why "$status" "$LOGS/build.log")"
    grep -E -A 8 'error:' "$LOGS/build.log" | head -n 40 | sed 's/^/  | /'
  fi
fi
echo "debian13: build in $((SECONDS - t0)) s"

# 3. The unit tests.
if [ "$built" = 1 ]; then
  t0=$SECONDS
  rm -f "$LOGS/ctest.xml"
  in_root 1200 "$build_root" ctest --test-dir "$TREE" -j"$JOBS" --timeout 300 --output-on-failure \
    --output-junit "$LOGS/ctest.xml" >"$LOGS/ctest.log" 2>&1
  status=$?
  if [ "$status" = 0 ]; then
    pass unit
  else
    names=$(python3 "$ROOT/scripts/ctest-junit.py" failed "$LOGS/ctest.xml" 2>/dev/null | tr '\n' ' ')
    if [ -n "$names" ]; then
      fail unit "failed: $names(log in $LOGS/ctest.log)"
    else
      fail unit "$(why "$status" "$LOGS/ctest.log")"
    fi
  fi
  echo "debian13: unit tests in $((SECONDS - t0)) s"
else
  skip unit "the build failed"
fi

# 4. scripts/run.sh on a Debian 13 host: its demonstration Dovecot 2.4, read
#    by mailgauge, in a network namespace so that port 9107 is its own.
if [ "$built" = 1 ]; then
  IN_ROOT_NET=1 in_root 600 "$build_root" env MAILGAUGE_BUILD_DIR="$TREE" MAILGAUGE_JOBS="$JOBS" \
    bash "$HERE/run_check.sh" >"$LOGS/run.log" 2>&1
  status=$?
  if [ "$status" = 0 ]; then
    pass run
  else
    fail run "$(why "$status" "$LOGS/run.log")"
  fi
else
  skip run "the build failed"
fi

# 5. The package, its dependencies read off the binary by dpkg-shlibdeps.
deb=""
if [ "$built" = 1 ]; then
  rm -f "$TREE"/mailgauge_*.deb
  in_root 600 "$build_root" sh -c 'cd "$1" && cpack -G DEB' sh "$TREE" >"$LOGS/cpack.log" 2>&1
  status=$?
  if [ "$status" = 0 ] && deb=$(ls "$TREE"/mailgauge_*.deb 2>/dev/null | head -n 1) && [ -n "$deb" ]; then
    depends=$(dpkg-deb -f "$deb" Depends)
    if [[ $depends != *libfmt10* ]] || [[ $depends == *libfmt9* ]]; then
      fail package "its dependencies are not Debian 13's: $depends"
      deb=""
    else
      pass package
    fi
  else
    fail package "$(why "$status" "$LOGS/cpack.log")"
    deb=""
  fi
else
  skip package "the build failed"
fi

# installed STEP KIND SCRIPT: the package installed into a fresh root of KIND,
# where SCRIPT checks it.
installed() {
  local step=$1 kind=$2 script=$3 status
  if [ -z "$deb" ]; then
    skip "$step" "no package"
  elif ! root "$kind"; then
    fail "$step" "$(tail -n 1 "$LOGS/root-$kind.log")"
  else
    cp "$deb" "$root_dir/root/mailgauge.deb"
    in_root 900 "$root_dir" bash "$HERE/$script" >"$LOGS/$step.log" 2>&1
    status=$?
    if [ "$status" = 0 ]; then
      pass "$step"
    else
      fail "$step" "$(why "$status" "$LOGS/$step.log")"
    fi
  fi
}

# 6. Installed into a clean root with apt (which fetches the dependencies),
#    run, and purged without a trace.
installed install clean package.sh

# 7. The README's steps on Debian 13 in a fresh root with Prometheus and
#    systemd: the package and Debian 13's dovecot-imapd installed with apt,
#    the Dovecot fragment enabled and Dovecot reloaded as written there, the
#    unit checked, mailgauge started as the unit starts it, users logged in,
#    their series found and the scrape checked by promtool. The installs need
#    the network; the rest runs in a network namespace of its own, so that
#    Dovecot's stock ports and mailgauge's are its own.
if [ -z "$deb" ]; then
  skip scrape "no package"
elif ! root run; then
  fail scrape "$(tail -n 1 "$LOGS/root-run.log")"
else
  t0=$SECONDS
  readme_steps 13 "$root_dir" "$deb"
  echo "debian13: the README's steps in $((SECONDS - t0)) s"
fi

finish
