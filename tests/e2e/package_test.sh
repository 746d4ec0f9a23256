#!/usr/bin/env bash
# Install rules, the Debian package, the systemd unit, the alerting and
# recording rules and the Grafana dashboard.
# Needs MAILGAUGE_BUILD_DIR (a configured and built tree).
set -u
name=package
build=${MAILGAUGE_BUILD_DIR:-}
src=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL $name: $*"; exit 1; }
[ -n "$build" ] && [ -d "$build" ] || { echo "SKIP $name: MAILGAUGE_BUILD_DIR not set"; exit 0; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# cmake --install into a staging root.
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { tail -20 "$work/install.log"; fail "cmake --install failed"; }
for f in usr/bin/mailgauge usr/share/man/man1/mailgauge.1 \
         usr/share/bash-completion/completions/mailgauge usr/share/zsh/vendor-completions/_mailgauge \
         etc/tamsel-exporter/mailgauge.yaml usr/share/doc/mailgauge/examples/mailgauge.yaml \
         usr/lib/systemd/system/mailgauge.service usr/lib/sysusers.d/mailgauge.conf \
         usr/share/doc/mailgauge/examples/mailgauge_alerts.yml \
         usr/share/doc/mailgauge/examples/mailgauge_rules.yml \
         usr/share/doc/mailgauge/examples/mailgauge.json \
         usr/share/doc/mailgauge/examples/mailgauge-stats-2.4.conf \
         usr/share/doc/mailgauge/examples/mailgauge-stats-2.3.conf \
         usr/share/doc/mailgauge/examples/mailgauge-stats-2.4-user-failures.conf \
         usr/share/doc/mailgauge/examples/mailgauge-stats-2.3-user-failures.conf; do
  [ -s "$work/stage/$f" ] || fail "install did not produce /$f"
done
grep -q -- '--completion-bash' "$work/stage/usr/share/bash-completion/completions/mailgauge" ||
  fail "the bash completion script does not ask the program"
if command -v man >/dev/null 2>&1; then
  out=$(MANWIDTH=80 man -l "$work/stage/usr/share/man/man1/mailgauge.1" 2>&1) || fail "man -l failed: $out"
  grep -q 'rate_limit_interval' <<<"$out" || fail "the man page lacks the options"
fi

# The Debian package from the same rules, unpacked into a scratch root.
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { tail -20 "$work/cpack.log"; fail "cpack -G DEB failed"; }
deb=$(ls -t "$build"/mailgauge_*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || fail "cpack produced no .deb"
dpkg-deb --info "$deb" >/dev/null || fail "the package is not readable"
dpkg -x "$deb" "$work/root" || fail "dpkg -x failed"
for f in usr/bin/mailgauge usr/share/man/man1/mailgauge.1 etc/tamsel-exporter/mailgauge.yaml \
         usr/lib/systemd/system/mailgauge.service usr/share/doc/mailgauge/examples/mailgauge_rules.yml \
         usr/share/doc/mailgauge/examples/mailgauge.json; do
  [ -s "$work/root/$f" ] || fail "the package lacks /$f"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q conffiles || fail "the package declares no conffiles"
# The configuration fits the Dovecot of the release the tree is built for: on
# Debian 12 (old statistics) the example file itself, byte for byte; for
# Dovecot 2.4 the statistics service through the reader socket of the Dovecot
# fragment the package installs beside it, which carries every shipped metric.
conf=$work/root/etc/tamsel-exporter/mailgauge.yaml
fragment=$work/root/usr/share/mailgauge/dovecot/mailgauge.conf
dovecot=$(sed -n 's/^MAILGAUGE_PACKAGE_DOVECOT:[A-Z]*=//p' "$build/CMakeCache.txt")
case $dovecot in
  2.3)
    cmp -s "$conf" "$src/examples/mailgauge.yaml" || fail "the packaged configuration is not examples/mailgauge.yaml"
    cmp -s "$fragment" "$src/examples/dovecot/mailgauge-old-stats.conf" ||
      fail "the package's Dovecot fragment is not examples/dovecot/mailgauge-old-stats.conf"
    socket=$(sed -n 's/^  socket: //p' "$conf")
    grep -q -x "  unix_listener $socket {" "$fragment" ||
      fail "the fragment puts no old-stats listener at the configured socket $socket"
    # Any local user who may write a fifo can feed Dovecot's statistics.
    world=$(grep -E '^ *mode = 0[0-7][0-7][2367]' "$fragment")
    [ -z "$world" ] || fail "the fragment opens a listener to every local user: $world"
    # With auth_stats every name typed at the login prompt becomes a row of Dovecot's.
    ! grep -q -E '^ *auth_stats *= *yes' "$fragment" || fail "the fragment turns auth_stats on"
    ;;
  2.4)
    diff <(sed -e '/^  # This package is for Dovecot 2.4/,/^  service: stats$/d' -e '/^  socket: /d' "$conf") \
      <(sed -e '/^  service: /d' -e '/^  socket: /d' "$src/examples/mailgauge.yaml") >/dev/null ||
      fail "the packaged configuration differs from examples/mailgauge.yaml beyond dovecot.service and dovecot.socket"
    grep -q '^  service: stats$' "$conf" || fail "the packaged configuration does not read the statistics service"
    grep -q '^  socket: /run/dovecot/stats-mailgauge-reader$' "$conf" ||
      fail "the packaged configuration does not read the fragment's reader socket"
    [ -s "$fragment" ] || fail "the package lacks the Dovecot fragment /usr/share/mailgauge/dovecot/mailgauge.conf"
    grep -q -x '  unix_listener stats-mailgauge-reader {' "$fragment" || fail "the fragment adds no reader listener"
    grep -q -x '    group = mailgauge' "$fragment" && grep -q -x '    mode = 0660' "$fragment" ||
      fail "the fragment's reader listener is not for the mailgauge group, mode 0660"
    missing=$(grep -v -x -F -f "$fragment" "$src/examples/dovecot/mailgauge-stats-2.4.conf" | head -n 1)
    [ -z "$missing" ] || fail "the fragment lacks a line of the shipped metric file: $missing"
    ;;
  *) fail "the build tree names no MAILGAUGE_PACKAGE_DOVECOT" ;;
esac
# Every library the binary loads comes from a package the package depends on
# (computed on the machine that built it, so it names that release's packages).
depends=$(dpkg-deb -f "$deb" Depends)
for lib in $(ldd "$build/mailgauge" | awk '$3 ~ /^\// {print $3}'); do
  real=$(readlink -f "$lib")
  owner=$( (dpkg -S "$real" 2>/dev/null || dpkg -S "${real#/usr}" 2>/dev/null) | head -n 1 | cut -d: -f1)
  [ -n "$owner" ] || fail "no package owns $real, which the binary loads"
  [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
    fail "the package does not depend on $owner (for $lib): $depends"
done
"$work/root/usr/bin/mailgauge" -h >/dev/null 2>&1 || fail "the packaged binary does not run"

# The systemd unit, pointed at the packaged binary.
if command -v systemd-analyze >/dev/null 2>&1; then
  sed "s#/usr/bin/mailgauge#$work/root/usr/bin/mailgauge#" "$src/examples/systemd/mailgauge.service" >"$work/mailgauge.service"
  out=$(systemd-analyze verify --man=no "$work/mailgauge.service" 2>&1) || fail "systemd-analyze verify: $out"
else
  echo "SKIP ${name}_systemd: systemd-analyze not installed"
fi

# The alerting and recording rules and their unit tests.
if command -v promtool >/dev/null 2>&1; then
  for rules in mailgauge_alerts mailgauge_rules; do
    out=$(cd "$src/examples/prometheus" && promtool check rules $rules.yml 2>&1) || fail "promtool check rules $rules.yml: $out"
    out=$(cd "$src/examples/prometheus" && promtool test rules ${rules}_test.yml 2>&1) || fail "promtool test rules ${rules}_test.yml: $out"
  done
else
  fail "promtool is not installed"
fi
echo "PASS $name"

# The dashboard's structure (its queries run in dashboard_test.sh).
python3 "$src/tests/e2e/dashboard.py" check "$src/examples/grafana/mailgauge.json"
