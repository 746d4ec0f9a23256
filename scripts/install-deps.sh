#!/usr/bin/env bash
# Installs the Debian packages that mailgauge needs, on Debian 12 or 13.
#
#   scripts/install-deps.sh [--test] [--demo]
#
# Always the build packages; --test adds what the tests use (Prometheus's
# promtool, Dovecot, zstd, Chromium for the landing page, zsh and man for the
# completion and manual checks, systemd-analyze, a German locale for the
# number-formatting check, openssl and htpasswd for the TLS and
# authentication tests, and clang-tidy for the naming check), --demo the Dovecot of the demonstration run.
# Does nothing, and needs no network, when every package is installed.

set -euo pipefail

# The packages whose names carry a version differ between the releases:
# Boost (12: 1.81 beside the default 1.74, which lacks parts of Beast; 13: 1.83)
# and clang with libFuzzer and the sanitizers (12: 14; 13: 19).
release=$(. /etc/os-release && echo "${VERSION_ID:-}")
case $release in
  12) VERSIONED_PKGS=(libboost1.81-dev clang-14 libclang-rt-14-dev) ;;
  13) VERSIONED_PKGS=(libboost1.83-dev clang-19 libclang-rt-19-dev) ;;
  *)
    echo "install-deps.sh: Debian 12 or 13 is needed, this is $(. /etc/os-release && echo "${PRETTY_NAME:-unknown}")" >&2
    exit 1
    ;;
esac

# file and dpkg-dev: the package's dependencies are computed from the binary.
BUILD_PKGS=(build-essential cmake ninja-build pkg-config "${VERSIONED_PKGS[@]}" libyaml-dev
  zlib1g-dev libzstd-dev libisal-dev libprotobuf-dev protobuf-compiler libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev curl python3
  ca-certificates libssl-dev libcrypt-dev dpkg-dev file)
TEST_PKGS=(prometheus dovecot-core dovecot-imapd zstd chromium zsh man-db locales systemd openssl
  apache2-utils clang-tidy)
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
