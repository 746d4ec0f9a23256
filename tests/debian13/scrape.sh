#!/usr/bin/env bash
# Run by a stage (tests/debian13/stage.sh, tests/debian12/stage.sh) inside a
# fresh Debian root of its release with Prometheus, systemd, curl and python3
# but no Dovecot (tests/debian13/root.sh [--release 12] run), in two calls:
#
#   scrape.sh install [RELEASE]  (with the network) the README's "On Debian
#                       RELEASE" steps (default 13) up to its apt line:
#                       mailgauge's package from /root/mailgauge.deb and the
#                       release's dovecot-imapd
#   scrape.sh run [RELEASE]      (in a network namespace of its own) the rest,
#                       as an operator does: Dovecot started as installed, the
#                       README's next lines run as written, its reload done the
#                       way dovecot.service reloads; the mailgauge unit checked
#                       and its command line run as its user and group; users
#                       log in; their series, dovecot_up 1 and promtool's check
#                       of what /metrics serves
#
# No file the package installed is edited. The first failure ends it with one
# line "scrape.sh: what broke". Whatever it starts ends with the root's pid
# namespace.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
USERS=(alice bob)
PASSWORD=secret
broke() {
  echo "scrape.sh: $*"
  for f in /var/log/dovecot.log /var/log/mailgauge.out; do
    [ -s "$f" ] && { echo "--- the end of $f:"; tail -n 15 "$f"; }
  done
  exit 1
}
. "$HERE/install_deb.sh"

release=${2:-13}
# The shell block under the README's "### On Debian N", one command a line.
steps=()
while IFS= read -r line; do
  steps+=("$line")
done < <(awk -v h="### On Debian $release" '$0 == h {f = 1; next} f && /^```sh$/ {b = 1; next} b && /^```$/ {exit} b' \
  "$ROOT/README.md")
[ ${#steps[@]} -ge 2 ] || broke "the README has no shell block under \"### On Debian $release\""
[[ ${steps[0]} == "apt install ./"*.deb" dovecot-imapd" ]] ||
  broke "the README's first step is not \"apt install ./<package> dovecot-imapd\": ${steps[0]}"

if [ "${1:-}" = install ]; then
  # The package under its own name, in the folder the line is run from.
  package=${steps[0]#apt install ./}
  package=${package%% *}
  cp /root/mailgauge.deb "/root/$package" || broke "cannot name the package $package"
  cd /root || broke "no /root"
  # apt's answers taken as yes; its lists refreshed once should they be older than the mirror.
  read -r -a words <<<"${steps[0]#apt install }"
  "${apt[@]}" install "${words[@]}" >/var/log/apt-steps.log 2>&1 ||
    { "${apt[@]}" update && "${apt[@]}" install "${words[@]}"; } >>/var/log/apt-steps.log 2>&1 ||
    broke "${steps[0]}: $(tail -n 1 /var/log/apt-steps.log)"
  echo "scrape.sh: ${steps[0]}: done"
  exit 0
fi
[ "${1:-}" = run ] || broke "usage: scrape.sh install|run [RELEASE]"
[ "$(dpkg-query -W -f='${Status}\n' mailgauge dovecot-imapd | grep -c 'install ok installed')" = 2 ] ||
  broke "scrape.sh install did not install mailgauge and dovecot-imapd"

# Users Dovecot's stock configuration lets in (PAM, system users).
for u in "${USERS[@]}"; do
  getent passwd "$u" >/dev/null || useradd -m "$u" || broke "useradd $u failed"
  echo "$u:$PASSWORD" | chpasswd || broke "chpasswd $u failed"
done

# Dovecot as the package installed it, started as its unit starts it (apt would
# have, but nothing starts daemons inside the root); its log kept apart.
dovecot_unit=/usr/lib/systemd/system/dovecot.service
dkey() { sed -n "s/^$1=//p" "$dovecot_unit" | tail -n 1; }
start=$(dkey ExecStart) reload=$(dkey ExecReload)
if [ -z "$start" ] || [ -z "$reload" ]; then
  broke "$dovecot_unit lacks ExecStart= or ExecReload="
fi
out=$(doveconf -n 2>&1 >/dev/null) || broke "doveconf of the stock configuration: $out"
echo 'log_path = /var/log/dovecot.log' >/etc/dovecot/conf.d/99-test-log.conf
# shellcheck disable=SC2086 # ExecStart is a command line to split
${start/-F/} || broke "Dovecot did not start: $start"
# Up when it greets on IMAP, as it long is on a real host when the operator
# reloads it (a reload signal before its master is ready would end it).
greets() {
  python3 - <<'PY' 2>/dev/null
import socket
s = socket.create_connection(("127.0.0.1", 143), timeout=1)
raise SystemExit(0 if s.recv(64).startswith(b"* OK") else 1)
PY
}
for _ in $(seq 1 100); do
  greets && break
  sleep 0.1
done
greets || broke "Dovecot does not greet on 127.0.0.1:143 within 10 s"

# The README's other lines, as written; a systemctl reload of Dovecot is its unit's ExecReload.
for step in "${steps[@]:1}"; do
  step=${step//systemctl reload dovecot/$reload}
  out=$(bash -e -c "$step" 2>&1) || broke "the README's step failed: $step: $out"
done
# The socket the packaged configuration reads.
socket=$(sed -n 's/^  socket: //p' /etc/tamsel-exporter/mailgauge.yaml)
[ -n "$socket" ] || broke "the packaged configuration names no dovecot.socket"
for _ in $(seq 1 100); do
  [ -S "$socket" ] && break
  sleep 0.1
done
[ -S "$socket" ] || broke "after the reload Dovecot has no $socket"

# The unit as systemd reads it, and its command line as its user and group.
unit=/usr/lib/systemd/system/mailgauge.service
out=$(systemd-analyze verify --man=no "$unit" 2>&1) || broke "systemd-analyze verify $unit: $out"
key() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
user=$(key User) group=$(key Group) exec_start=$(key ExecStart)
if [ -z "$user" ] || [ -z "$group" ] || [ -z "$exec_start" ]; then
  broke "the unit lacks User=, Group= or ExecStart="
fi
getent passwd "$user" >/dev/null || broke "the package made no user $user, which the unit runs as"
dpkg --verify mailgauge >/tmp/verify.txt 2>&1
[ ! -s /tmp/verify.txt ] || broke "a file the package installed was changed: $(head -n 3 /tmp/verify.txt)"
# shellcheck disable=SC2086 # ExecStart is a command line to split
setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs -- $exec_start \
  >/var/log/mailgauge.out 2>&1 &
mg=$!

python3 "$ROOT/scripts/dovecot-client.py" login --port 143 --password "$PASSWORD" "${USERS[@]}" ||
  broke "the IMAP logins to Debian $release's Dovecot failed"

# What the package's configuration serves, on its port.
port=$(sed -n 's/^port: //p' /etc/tamsel-exporter/mailgauge.yaml)
body=/tmp/metrics.txt
# Dovecot's stats process counts the logins' events a moment after them.
counted() {
  local u
  for u in "${USERS[@]}"; do
    grep -q -x "dovecot_user_num_logins{user=\"$u\"} 1" "$body" || return 1
  done
}
for _ in $(seq 1 100); do
  kill -0 "$mg" 2>/dev/null || broke "mailgauge stopped: $(tail -n 3 /var/log/mailgauge.out)"
  curl -fsS -o "$body" "http://127.0.0.1:$port/metrics" 2>/dev/null && counted && break
  sleep 0.1
done
[ -s "$body" ] || broke "mailgauge served no /metrics on 127.0.0.1:$port within 10 s"
grep -q -x 'dovecot_up{scope="user"} 1' "$body" ||
  broke "no dovecot_up 1: $(grep '^dovecot_up' "$body"); $(tail -n 2 /var/log/tamsel-exporter/mailgauge.log 2>/dev/null)"
counted || broke "not every user has dovecot_user_num_logins 1: $(grep '^dovecot_user_num_logins' "$body" | head -n 5)"
out=$(promtool check metrics <"$body" 2>&1) || broke "promtool check metrics: $out"
echo "scrape.sh: $(grep -c -v '^#' "$body") series from Dovecot $(dovecot --version) passed promtool"
