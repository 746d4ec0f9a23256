#!/usr/bin/env bash
# The scrape benchmark in one command, from a clean clone (as root, on Debian 12):
#
#   bash bench/run.sh [--users 1000,10000,50000] [--runs 7] [--micro] [--baseline REV]
#   bash bench/run.sh --memory [--memory-cases 50000x23,1000000x2] [--rounds 3]
#   bash bench/run.sh --stalled 50 [--memory-cases 50000x23] [--write-timeout 10] [--max-concurrent-scrapes N] [--max-scrape-memory SIZE]
#   bash bench/run.sh --tls [--users 50000] [--runs 15]
#   bash bench/run.sh --stats [--users 1000,10000,50000] [--runs 7]
#
# Installs what is missing, builds a Release tree with the benchmarks in
# build-bench/ (MAILGAUGE_BENCH_BUILD overrides it), then runs the fake
# statistics peer and the real mailgauge binary in a private mount namespace
# with a temporary folder on /var/run/dovecot, so a Dovecot that this machine
# runs is never touched. Prints the table and the ratios (bench/scrape_bench.py);
# --micro runs the Google Benchmark micro-benchmarks first; --tls instead compares
# TLS with plain HTTP and counts handshakes per second (bench/tls_bench.py);
# --stats compares old stats with Dovecot's stats-reader at the same users and
# series (bench/stats_bench.py); --stalled N opens N clients that ask for the
# first memory case's scrape and never read it, and reports the resident set
# while they are held, its peak, and after the write deadline dropped them.
# --baseline REV (a commit, e.g. HEAD~1) also builds mailgauge at REV in a
# temporary worktree (kept in build-bench-base-<commit>/ for the next run) and
# scrapes it alternately with this tree's, for a side-by-side table.

set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD=${MAILGAUGE_BENCH_BUILD:-$ROOT/build-bench}

if [ "${MAILGAUGE_BENCH_IN_NS:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "bench/run.sh: needs root (a private mount namespace over /var/run/dovecot)" >&2
    exit 1
  fi
  bash "$ROOT/scripts/install-deps.sh"
  if ! command -v wrk >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=300 install -y --no-install-recommends wrk ||
      echo "bench/run.sh: wrk could not be installed; the throughput figure is left out" >&2
  fi
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILGAUGE_BENCH=ON >/dev/null
  ninja -C "$BUILD" -j"${MAILGAUGE_JOBS:-2}" mg_bench
  prev=
  for a in "$@"; do
    if [ "$prev" = --baseline ]; then
      rev=$(git -C "$ROOT" rev-parse --short=12 "$a^{commit}")
      base_build=$ROOT/build-bench-base-$rev
      if [ ! -x "$base_build/mailgauge" ]; then
        tree=$(mktemp -d /tmp/mailgauge-base.XXXXXX)
        git -C "$ROOT" worktree add --detach "$tree" "$rev" >/dev/null
        cmake -S "$tree" -B "$base_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILGAUGE_TESTS=OFF >/dev/null
        ninja -C "$base_build" -j"${MAILGAUGE_JOBS:-2}" mailgauge
        git -C "$ROOT" worktree remove --force "$tree"
      fi
    fi
    prev=$a
  done
  # The mount point must exist before the namespace can cover it.
  mkdir -p /var/run/dovecot
  MAILGAUGE_BENCH_IN_NS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

args=()
micro=0
tls=0
prev=
stats=0
for a in "$@"; do
  if [ "$prev" = --baseline ]; then
    rev=$(git -C "$ROOT" rev-parse --short=12 "$a^{commit}")
    args+=(--baseline-bin "$ROOT/build-bench-base-$rev/mailgauge" --baseline-name "$rev")
    prev=
    continue
  fi
  case $a in
    --micro) micro=1 ;;
    --tls) tls=1 ;;
    --baseline) ;;
    --stats) stats=1 ;;
    *) args+=("$a") ;;
  esac
  prev=$a
done
if [ "$micro" = 1 ]; then
  "$BUILD/bench/mg_bench_micro" --benchmark_min_time=0.5
fi

work=$(mktemp -d /tmp/mailgauge-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
mount --bind "$work" /var/run/dovecot
if [ "$stats" = 1 ]; then
  python3 "$ROOT/bench/stats_bench.py" --build "$BUILD" --work "$work" "${args[@]}"
elif [ "$tls" = 1 ]; then
  python3 "$ROOT/bench/tls_bench.py" --build "$BUILD" --work "$work" "${args[@]}"
else
  python3 "$ROOT/bench/scrape_bench.py" --build "$BUILD" --work "$work" "${args[@]}"
fi
