#!/usr/bin/env bash
# Installs the Debian 12 packages that mailgauge needs.
#
#   scripts/install-deps.sh [--test] [--demo]
#
# Always the build packages; --test adds what the tests use (Prometheus's
# promtool, Dovecot, zstd), --demo the Dovecot of the demonstration run.
# Does nothing, and needs no network, when every package is installed.

set -euo pipefail

BUILD_PKGS=(build-essential cmake ninja-build pkg-config libboost1.81-dev libyaml-dev
  zlib1g-dev libdeflate-dev libzstd-dev libprotobuf-dev protobuf-compiler libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev curl python3
  ca-certificates)
TEST_PKGS=(prometheus dovecot-core dovecot-imapd zstd)
DEMO_PKGS=(dovecot-core dovecot-imapd)

pkgs=("${BUILD_PKGS[@]}")
for arg in "$@"; do
  case $arg in
    --test) pkgs+=("${TEST_PKGS[@]}") ;;
    --demo) pkgs+=("${DEMO_PKGS[@]}") ;;
    *) echo "install-deps.sh: unknown argument $arg (use --test, --demo)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} = 0 ]; then
  exit 0
fi

if [ "$(id -u)" != 0 ]; then
  echo "install-deps.sh: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
echo "install-deps.sh: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-q -o DPkg::Lock::Timeout=300)
apt-get "${apt_opts[@]}" update
apt-get "${apt_opts[@]}" install -y --no-install-recommends "${missing[@]}"
