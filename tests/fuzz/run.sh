#!/usr/bin/env bash
# Builds the libFuzzer targets with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs each for a bounded time on a scratch copy of its seed corpus.
#
#   bash tests/fuzz/run.sh [seconds-per-target]     (default 20)
#
# Prints "PASS fuzz_<target>" or "FAIL fuzz_<target>: <reason>" with the end of the
# crash output and the reproducer's path, then "fuzz: N passed, N failed, N skipped". Exits 1
# when any target crashed, leaked, hit a sanitizer report or failed a check.
#
# Environment: MAILGAUGE_FUZZ_BUILD_DIR (default build-fuzz/ in the repository),
# MAILGAUGE_JOBS (build parallelism and targets run at once, default 2),
# MAILGAUGE_FUZZ_SEED (default 1: every run of the test command tries the same
# inputs, so its verdict does not change from one run to the next; 0 picks a new
# seed each run, for searching longer by hand).
# Reproduce a failure with: <build>/tests/fuzz/fuzz_<target> <reproducer>

set -uo pipefail

ROOT="$(cd "$(dirname "$0")/../.." && pwd)"
# shellcheck source=../../scripts/tally.sh
source "$ROOT/scripts/tally.sh"
SECONDS_PER_TARGET=${1:-20}
BUILD=${MAILGAUGE_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
JOBS=${MAILGAUGE_JOBS:-2}
SEED=${MAILGAUGE_FUZZ_SEED:-1}
TARGETS=(duration size flags router value stats_reply stats_dump config negotiate gzip webconfig)
started=$SECONDS

if ! [[ $SECONDS_PER_TARGET =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi
if ! [[ $SEED =~ ^[0-9]+$ ]]; then
  echo "$0: MAILGAUGE_FUZZ_SEED must be a number, not \"$SEED\"" >&2
  exit 2
fi

# The release's clang (the one scripts/install-deps.sh installs): 14 on Debian 12, 19 on 13.
LLVM=14
[ "$(. /etc/os-release && echo "${VERSION_ID:-}")" = 13 ] && LLVM=19
have_toolchain() {
  command -v clang++-$LLVM >/dev/null &&
    compgen -G "/usr/lib/llvm-$LLVM/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null
}
if ! have_toolchain; then
  echo "== installing clang-$LLVM and libclang-rt-$LLVM-dev"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y clang-$LLVM libclang-rt-$LLVM-dev >/dev/null ||
    { apt-get update >/dev/null && apt-get install -y clang-$LLVM libclang-rt-$LLVM-dev >/dev/null; }
  if ! have_toolchain; then
    echo "FAIL fuzz: clang-$LLVM with libFuzzer could not be installed"
    tally_add 0 1 0
    tally_end fuzz
    exit
  fi
fi

mkdir -p "$BUILD"
t0=$SECONDS
# -O1 with line tables builds a third faster than -O2 -g and still gives full stack
# traces; assertions stay on.
if ! cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++-$LLVM -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DMAILGAUGE_FUZZ=ON -DMAILGAUGE_TESTS=OFF >"$BUILD/fuzz-configure.log" 2>&1; then
  echo "FAIL fuzz: configure failed; the end of $BUILD/fuzz-configure.log:"
  tail -n 30 "$BUILD/fuzz-configure.log"
  tally_add 0 1 0
  tally_end fuzz
  exit
fi
if ! ninja -C "$BUILD" -j"$JOBS" fuzz >"$BUILD/fuzz-build.log" 2>&1; then
  echo "FAIL fuzz: build failed; the errors in $BUILD/fuzz-build.log:"
  grep -E -A 12 '^FAILED:|error:' "$BUILD/fuzz-build.log" | head -n 60
  tally_add 0 1 0
  tally_end fuzz
  exit
fi
echo "== fuzz build: $((SECONDS - t0)) s"

# Scratch space: corpus copies (the repository's corpus never grows), and the
# files the option-parser target writes, in memory when /dev/shm is there.
shm=/tmp
[ -d /dev/shm ] && [ -w /dev/shm ] && shm=/dev/shm
WORK=$(mktemp -d "$shm/mailgauge-fuzz.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
export MAILGAUGE_FUZZ_TMP=$WORK
ARTIFACTS=$BUILD/fuzz-artifacts
mkdir -p "$ARTIFACTS"

# run_target NAME: fuzzes one target; its verdict goes to $WORK/NAME.verdict.
run_target() {
  local name=$1
  local corpus=$WORK/corpus-$name log=$BUILD/fuzz-$name.log
  rm -f "$ARTIFACTS/$name-"*
  cp -r "$ROOT/tests/fuzz/corpus/$name" "$corpus"
  "$BUILD/tests/fuzz/fuzz_$name" "$corpus" -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=2048 \
    -timeout=25 -seed="$SEED" -print_final_stats=1 -artifact_prefix="$ARTIFACTS/$name-" </dev/null >"$log" 2>&1
  local status=$?
  if [ $status = 0 ] && ! grep -qE 'ERROR: |runtime error:' "$log"; then
    echo "PASS fuzz_$name ($(grep -oE '^stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$') runs)" \
      >"$WORK/$name.verdict"
    return
  fi
  local reason
  reason=$(grep -m1 -E 'check failed|runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)' "$log" |
    sed -E 's/^==[0-9]+== ?//; s/^[^ ]*\/tests\/fuzz\///')
  [ -n "$reason" ] || reason="exit status $status"
  {
    echo "FAIL fuzz_$name: $reason"
    # From the first report on: the check's own detail line comes right after it.
    awk '/check failed|runtime error:|ERROR: /{on = 1} on' "$log" | head -n 25 | sed 's/^/    | /'
    local repro
    repro=$(grep -oE 'Test unit written to .*' "$log" | tail -n 1 | sed 's/^Test unit written to //')
    [ -n "$repro" ] && echo "    reproducer: $repro (run: $BUILD/tests/fuzz/fuzz_$name $repro)"
    echo "    seed: $(grep -oE 'Seed: [0-9]+' "$log" | head -n 1 | grep -oE '[0-9]+')"
    echo "    full log: $log"
  } >"$WORK/$name.verdict"
}

t0=$SECONDS
running=0
for name in "${TARGETS[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait

for name in "${TARGETS[@]}"; do
  [ -f "$WORK/$name.verdict" ] || echo "FAIL fuzz_$name: no verdict" >"$WORK/$name.verdict"
  cat "$WORK/$name.verdict"
done | tee "$WORK/verdicts"
read -r p f s <<<"$(tally_count "$WORK/verdicts")"
tally_add "$p" "$f" "$s"
echo "== fuzzing: $((SECONDS - t0)) s, in all $((SECONDS - started)) s"
tally_end fuzz
