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

passed=0 failed=0 skipped=0
broken=()

say() { printf '== %s\n' "$*"; }

finish() {
  say "took $((SECONDS - started)) s"
  if [ ${#broken[@]} -gt 0 ]; then
    say "FAILED: ${broken[*]}"
  fi
  echo "$passed passed, $failed failed, $skipped skipped"
  [ "$failed" = 0 ]
  exit
}

if ! bash scripts/install-deps.sh --test; then
  broken+=("install-deps")
  failed=$((failed + 1))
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

# unit TREE LABEL: runs ctest in TREE and adds its counts.
unit() {
  local tree=$1 label=$2
  local log=$tree/test-logs/ctest.log t0=$SECONDS
  ctest --test-dir "$tree" -j"$JOBS" --timeout 300 --output-on-failure >"$log" 2>&1
  local status=$?
  local summary total nfail nskip
  summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    if grep -q 'No tests were found' "$log"; then
      say "unit ($label): no tests found"
      return 0
    fi
    say "unit ($label) FAILED: ctest ended with status $status and no summary; last lines of $log:"
    tail -n 30 "$log"
    broken+=("ctest($label)")
    failed=$((failed + 1))
    return
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  nfail=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  nskip=$(sed -n '/The following tests did not run:/,/^$/p' "$log" | grep -c '(Skipped)')
  passed=$((passed + total - nfail - nskip))
  failed=$((failed + nfail))
  skipped=$((skipped + nskip))
  say "unit ($label): $summary ($nskip skipped) in $((SECONDS - t0)) s"
  if [ "$nfail" -gt 0 ] || [ "$status" != 0 ]; then
    local names
    names=$(sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^\s+[0-9]+ - ' | sed -E 's/^\s+[0-9]+ - (.*) \(.*$/\1/')
    for n in $names; do
      broken+=("$n($label)")
      say "FAILED $n ($label); the end of its output:"
      # --output-on-failure prints a failing test's output after its result line.
      awk -v n="$n" '
        index($0, " Test ") && index($0, " " n " ") && /\*\*\*|Failed|Exception|Timeout/ {on = 1; next}
        on && (/^ *Start +[0-9]+: / || /^ *[0-9]+\/[0-9]+ +Test +#/ || /tests passed, /) {on = 0}
        on {print}' "$log" | tail -n 40 | sed 's/^/    | /'
    done
    if [ -z "$names" ]; then
      broken+=("ctest($label)")
      [ "$nfail" -gt 0 ] || failed=$((failed + 1))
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
  failed=$((failed + 1))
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
    failed=$((failed + 1))
    return
  fi
  run-clang-tidy -p build -j"$JOBS" -quiet -extra-arg=-w -header-filter="^$ROOT/src/" "^$ROOT/src/" >"$log" 2>&1
  status=$?
  found=$(sed -E 's/\x1b\[[0-9;]*m//g' "$log" | grep -E '^/.*: (warning|error): ' | sort -u)
  if [ "$status" = 0 ] && [ -z "$found" ]; then
    passed=$((passed + 1))
    say "naming: $((SECONDS - t0)) s"
    return
  fi
  broken+=("naming")
  failed=$((failed + 1))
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
  failed=$((failed + 1))
fi

# tally NAME LOG: adds the counts of a runner's closing line "NAME: N passed, N failed[, N skipped]"
# and names each "FAIL test: why" line of LOG as broken.
tally() {
  local name=$1 log=$2 summary p f s
  summary=$(grep -E "^$name: [0-9]+ passed, [0-9]+ failed(, [0-9]+ skipped)?$" "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    broken+=("$name-runner")
    failed=$((failed + 1))
    return
  fi
  read -r p f s <<<"$(sed -E 's/^[a-z0-9]+: ([0-9]+) passed, ([0-9]+) failed(, ([0-9]+) skipped)?$/\1 \2 \4/' <<<"$summary")"
  passed=$((passed + p))
  failed=$((failed + f))
  skipped=$((skipped + ${s:-0}))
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
