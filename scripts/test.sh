#!/usr/bin/env bash
# Builds mailgauge three times and runs every test.
#
#   bash scripts/test.sh
#
#   1. a release tree in build/: all unit tests (ctest);
#   2. the naming check: .clang-tidy's naming rule over src/ (run-clang-tidy
#      with the release tree's compile commands);
#   3. a tree with AddressSanitizer and UndefinedBehaviorSanitizer in
#      build-asan/: all unit tests again;
#   4. the end-to-end tests (tests/e2e/run.sh) against build/mailgauge;
#   5. the fuzz targets (tests/fuzz/run.sh), built with clang, 20 s each;
#   6. the Debian 13 stage (tests/debian13/stage.sh): in cached Debian 13
#      roots, a release tree in build-debian13/ with Debian 13's toolchain,
#      its unit tests, its package installed, purged, and scraping Dovecot 2.4;
#   7. the Debian 12 stage (tests/debian12/stage.sh): the package of build/
#      installed as the README says in a fresh, cached Debian 12 root with
#      Debian 12's Dovecot, scraping its old statistics.
#
# Ends with "N passed, N failed, N skipped" summed over all seven, on a line
# of its own; exit status 1 when anything failed or did not build. Build and
# test logs stay in build*/test-logs/.
# MAILGAUGE_JOBS sets the parallelism (default 2).

set -uo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT" || exit 1
JOBS=${MAILGAUGE_JOBS:-2}
started=$SECONDS

# shellcheck source=tally.sh
source scripts/tally.sh
broken=()

say() { printf '== %s\n' "$*"; }

finish() {
  say "took $((SECONDS - started)) s"
  if [ ${#broken[@]} -gt 0 ]; then
    say "FAILED: ${broken[*]}"
  fi
  tally_end ""
  exit
}

if ! bash scripts/install-deps.sh --test; then
  broken+=("install-deps")
  tally_add 0 1 0
  finish
fi

# build TREE LABEL CMAKE_ARGS...: configures and builds everything in TREE.
build() {
  local tree=$1 label=$2
  shift 2
  local logs=$tree/test-logs t0=$SECONDS
  mkdir -p "$logs"
  if ! cmake -S . -B "$tree" -G Ninja "$@" >"$logs/configure.log" 2>&1; then
    say "configure ($label) FAILED; last lines of $logs/configure.log:"
    tail -n 30 "$logs/configure.log"
    return 1
  fi
  if ! ninja -C "$tree" -j"$JOBS" >"$logs/build.log" 2>&1; then
    say "build ($label) FAILED; the errors in $logs/build.log:"
    grep -E -A 12 '^FAILED:|error:' "$logs/build.log" | head -n 60
    return 1
  fi
  say "build ($label): $((SECONDS - t0)) s"
}

# unit TREE LABEL: runs ctest in TREE and adds the counts of its JUnit file;
# names each failed test with the end of its output.
unit() {
  local tree=$1 label=$2
  local log=$tree/test-logs/ctest.log junit t0=$SECONDS
  # ctest takes a relative path from the tree.
  junit=$(realpath -m "$tree/test-logs/ctest.xml")
  rm -f "$junit"
  ctest --test-dir "$tree" -j"$JOBS" --timeout 300 --output-on-failure --output-junit "$junit" >"$log" 2>&1
  local status=$? counts p f s names n
  if ! counts=$(python3 scripts/ctest-junit.py counts "$junit" 2>&1); then
    say "unit ($label) FAILED: ctest ended with status $status and no results ($counts); last lines of $log:"
    tail -n 30 "$log"
    broken+=("ctest($label)")
    tally_add 0 1 0
    return
  fi
  read -r p f s <<<"$counts"
  if [ $((p + f + s)) = 0 ] && [ "$status" = 0 ]; then
    say "unit ($label): no tests found"
    return 0
  fi
  tally_add "$p" "$f" "$s"
  say "unit ($label): $p passed, $f failed, $s skipped in $((SECONDS - t0)) s"
  if [ "$f" -gt 0 ] || [ "$status" != 0 ]; then
    names=$(python3 scripts/ctest-junit.py failed "$junit")
    for n in $names; do
      broken+=("$n($label)")
      say "FAILED $n ($label); the end of its output:"
      python3 scripts/ctest-junit.py tail "$junit" "$n" 40 | sed 's/^/    | /'
    done
    if [ -z "$names" ]; then
      broken+=("ctest($label)")
      [ "$f" -gt 0 ] || tally_add 0 1 0
      tail -n 30 "$log"
    fi
  fi
}

release_ok=0
# Warnings are errors in the release tree, so a new one fails the run instead of scrolling by.
if build build release -DCMAKE_BUILD_TYPE=Release -DMAILGAUGE_WERROR=ON; then
  release_ok=1
  unit build release
else
  broken+=("build(release)")
  tally_add 0 1 0
fi

# naming: the naming rule of .clang-tidy over the translation units of src/, with
# the release tree's compile commands; one pass or one failure. -w: the
# compiler's own warnings are not this check's business (clang also refuses
# g++'s -Wshadow=local).
naming() {
  local log=build/test-logs/naming.log t0=$SECONDS status found
  if ! command -v run-clang-tidy >/dev/null; then
    say "naming check FAILED: run-clang-tidy is missing (Debian's clang-tidy package)"
    broken+=("naming")
    tally_add 0 1 0
    return
  fi
  run-clang-tidy -p build -j"$JOBS" -quiet -extra-arg=-w -header-filter="^$ROOT/src/" "^$ROOT/src/" >"$log" 2>&1
  status=$?
  found=$(sed -E 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/.*: (warning|error): ' | sort -u)
  if [ "$status" = 0 ] && [ -z "$found" ]; then
    tally_add 1 0 0
    say "naming: $((SECONDS - t0)) s"
    return
  fi
  broken+=("naming")
  tally_add 0 1 0
  say "naming check FAILED in $((SECONDS - t0)) s; the names that break the rule in .clang-tidy (all in $log):"
  if [ -n "$found" ]; then
    head -n 40 <<<"$found" | sed "s#^$ROOT/##"
  else
    tail -n 30 "$log"
  fi
}
if [ "$release_ok" = 1 ]; then
  naming
else
  say "naming: not run, the release build failed"
fi

if build build-asan asan -DCMAKE_BUILD_TYPE=Debug -DMAILGAUGE_SANITIZE=ON; then
  unit build-asan asan
else
  broken+=("build(asan)")
  tally_add 0 1 0
fi

# tally NAME LOG: adds the counts of a runner's closing line "NAME: N passed, N failed[, N skipped]"
# and names each "FAIL test: why" line of LOG as broken.
tally() {
  local name=$1 log=$2 summary p f s
  summary=$(grep -E "^$name: [0-9]+ passed, [0-9]+ failed(, [0-9]+ skipped)?$" "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    broken+=("$name-runner")
    tally_add 0 1 0
    return
  fi
  read -r p f s <<<"$(sed -E 's/^[a-z0-9]+: ([0-9]+) passed, ([0-9]+) failed(, ([0-9]+) skipped)?$/\1 \2 \4/' <<<"$summary")"
  tally_add "$p" "$f" "${s:-0}"
  if [ "$f" -gt 0 ]; then
    mapfile -t -O "${#broken[@]}" broken < <(grep -E '^ *FAIL ' "$log" | sed -E "s/^ *FAIL ([^: ]+).*/\\1($name)/")
  fi
}

if [ "$release_ok" = 1 ]; then
  t0=$SECONDS
  e2e_log=build/test-logs/e2e.log
  MAILGAUGE_BIN="$ROOT/build/mailgauge" bash tests/e2e/run.sh 2>&1 | tee "$e2e_log"
  tally e2e "$e2e_log"
  say "e2e: $((SECONDS - t0)) s"
else
  say "e2e: not run, the release build failed"
fi

t0=$SECONDS
mkdir -p build/test-logs
fuzz_log=build/test-logs/fuzz.log
MAILGAUGE_JOBS=$JOBS bash tests/fuzz/run.sh "${MAILGAUGE_FUZZ_SECONDS:-20}" 2>&1 | tee "$fuzz_log"
tally fuzz "$fuzz_log"
say "fuzz: $((SECONDS - t0)) s"

t0=$SECONDS
debian13_log=build/test-logs/debian13.log
MAILGAUGE_JOBS=$JOBS bash tests/debian13/stage.sh 2>&1 | tee "$debian13_log"
tally debian13 "$debian13_log"
say "debian13: $((SECONDS - t0)) s"

if [ "$release_ok" = 1 ]; then
  t0=$SECONDS
  debian12_log=build/test-logs/debian12.log
  MAILGAUGE_BUILD_DIR="$ROOT/build" bash tests/debian12/stage.sh 2>&1 | tee "$debian12_log"
  tally debian12 "$debian12_log"
  say "debian12: $((SECONDS - t0)) s"
else
  say "debian12: not run, the release build failed"
fi

finish
