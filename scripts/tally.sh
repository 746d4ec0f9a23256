# shellcheck shell=bash
# The test runners' tally (source this file). A check reports itself in one
# line, "PASS name", "FAIL name: why" or "SKIP name: why"; a runner adds up
# its checks and ends with "RUNNER: N passed, N failed, N skipped", which
# the test command reads back.

passed=0 failed=0 skipped=0

# tally_count LOG: prints the numbers of PASS, FAIL and SKIP lines in LOG.
tally_count() {
  echo "$(grep -c '^PASS ' "$1") $(grep -c '^FAIL ' "$1") $(grep -c '^SKIP ' "$1")"
}

# tally_add P F S: adds P passed, F failed and S skipped checks.
tally_add() {
  passed=$((passed + $1))
  failed=$((failed + $2))
  skipped=$((skipped + $3))
}

# pass NAME, fail NAME WHY, skip NAME WHY: a check's line, counted; NAME is
# written after TALLY_PREFIX.
pass() { echo "PASS ${TALLY_PREFIX:-}$1"; tally_add 1 0 0; }
fail() { echo "FAIL ${TALLY_PREFIX:-}$1: $2"; tally_add 0 1 0; }
skip() { echo "SKIP ${TALLY_PREFIX:-}$1: $2"; tally_add 0 0 1; }

# tally_end [RUNNER]: prints the closing line; true when nothing failed.
tally_end() {
  echo "${1:+$1: }$passed passed, $failed failed, $skipped skipped"
  [ "$failed" = 0 ]
}
