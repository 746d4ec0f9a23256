#!/usr/bin/env bash
# Installs the Debian 12 packages that mailgauge needs.
#
#   scripts/install-deps.sh [--test] [--demo]
#
# Always the build packages; --test adds what the tests use (Prometheus's
# promtool, Dovecot, zstd, Chromium for the landing page, zsh and man for the
# completion and manual checks, systemd-analyze, a German locale for the
# number-formatting check, and openssl and htpasswd for the TLS and
# authentication tests), --demo the Dovecot of the demonstration run.
# Does nothing, and needs no network, when every package is installed.

set -euo pipefail

BUILD_PKGS=(build-essential cmake ninja-build pkg-config libboost1.81-dev libyaml-dev
  zlib1g-dev libzstd-dev libprotobuf-dev protobuf-compiler libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev curl python3
  ca-certificates libssl-dev libcrypt-dev libisal-dev)
TEST_PKGS=(prometheus dovecot-core dovecot-imapd zstd chromium zsh man-db locales systemd openssl
  apache2-utils)
DEMO_PKGS=(dovecot-core dovecot-imapd)

pkgs=("${BUILD_PKGS[@]}")
for arg in "$@"; do
  case $arg in
    --test) pkgs+=("${TEST_PKGS[@]}") ;;
    --demo) pkgs+=("${DEMO_PKGS[@]}") ;;
    *) echo "install-deps.sh: unknown argument $arg (use --test, --demo)" >&2; exit 2 ;;
  esac
done

# The exposition's number formatting is checked under a locale with a decimal comma.
german_locale() {
  if [[ " $* " == *" --test "* ]] && command -v locale-gen >/dev/null &&
     ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    if [ "$(id -u)" = 0 ] && grep -q 'de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
      sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
      locale-gen >/dev/null 2>&1 || true
    fi
  fi
}

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} = 0 ]; then
  german_locale "$@"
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
german_locale "$@"
