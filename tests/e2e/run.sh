#!/usr/bin/env bash
# Runs every end-to-end test (tests/e2e/*_test.sh and *_test.py) against a
# built binary and counts their PASS / FAIL / SKIP lines.
#
#   tests/e2e/run.sh [--bin PATH] [NAME_PATTERN]
#
# The binary is MAILGAUGE_BIN, else build/mailgauge; MAILGAUGE_BUILD_DIR
# defaults to the binary's folder. Each test's full output
# is kept in tests/e2e/artifacts/<test>.log; a failing test's tail is shown.
# Ends with "e2e: N passed, N failed, N skipped"; exit status 1 on any FAIL.

set -uo pipefail

E2E_DIR="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$E2E_DIR/../.." && pwd)"
pattern=""
while [ $# -gt 0 ]; do
  case $1 in
    --bin) MAILGAUGE_BIN=$2; shift 2 ;;
    -h | --help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) pattern=$1; shift ;;
  esac
done
MAILGAUGE_BIN=$(realpath -m "${MAILGAUGE_BIN:-$ROOT/build/mailgauge}")
export MAILGAUGE_BIN
# Tests of the install rules need the tree the binary was built in.
export MAILGAUGE_BUILD_DIR=${MAILGAUGE_BUILD_DIR:-$(dirname "$MAILGAUGE_BIN")}
# A test that hangs is stopped after this many seconds.
TEST_TIMEOUT=${MAILGAUGE_E2E_TIMEOUT:-600}

artifacts=$E2E_DIR/artifacts
mkdir -p "$artifacts"

# shellcheck source=../../scripts/tally.sh
source "$ROOT/scripts/tally.sh"
failed_names=()

shopt -s nullglob
tests=("$E2E_DIR"/*_test.sh "$E2E_DIR"/*_test.py)
shopt -u nullglob

echo "e2e: binary $MAILGAUGE_BIN"
for t in "${tests[@]}"; do
  name=$(basename "$t")
  name=${name%.*}
  if [ -n "$pattern" ] && [[ $name != *$pattern* ]]; then
    continue
  fi
  log=$artifacts/$name.log
  case $t in
    *.py) runner=(python3 "$t") ;;
    *) runner=(bash "$t") ;;
  esac
  echo "e2e: running $name"
  start=$SECONDS
  timeout --kill-after=10 "$TEST_TIMEOUT" "${runner[@]}" </dev/null >"$log" 2>&1
  status=$?
  took=$((SECONDS - start))

  read -r p f s <<<"$(tally_count "$log")"
  grep -E '^(PASS|FAIL|SKIP) ' "$log" | sed 's/^/  /'
  # A script that died or said nothing has failed even without a FAIL line.
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "  FAIL $name: stopped after ${TEST_TIMEOUT} s"
    f=$((f + 1))
  elif [ "$status" != 0 ] && [ "$f" = 0 ]; then
    echo "  FAIL $name: exited with status $status"
    f=$((f + 1))
  elif [ $((p + f + s)) = 0 ]; then
    echo "  FAIL $name: reported no result"
    f=$((f + 1))
  fi
  if [ "$f" -gt 0 ]; then
    failed_names+=("$name")
    echo "  --- last lines of $log:"
    tail -n 25 "$log" | sed 's/^/  | /'
  fi
  echo "e2e: $name done in ${took}s ($p passed, $f failed, $s skipped)"
  tally_add "$p" "$f" "$s"
done

if [ ${#failed_names[@]} -gt 0 ]; then
  echo "e2e: failing: ${failed_names[*]}"
fi
tally_end e2e
