#!/usr/bin/env bash
# Run inside a fresh Debian 13 root with Dovecot 2.4, Prometheus and systemd
# (tests/debian13/root.sh run) by stage.sh: installs /root/mailgauge.deb,
# checks its systemd unit, starts a Dovecot 2.4 with the shipped statistics
# file and mailgauge as the unit starts it (its user, group and command line)
# reading Dovecot's statistics service, logs users in, and has promtool check
# what /metrics serves. The first failure ends it with one line
# "scrape.sh: what broke". Whatever it starts ends with the root's pid
# namespace.
set -uo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
USERS=(alice@example.com bob@example.com)
PASSWORD=secret
broke() {
  echo "scrape.sh: $*"
  for f in /var/log/dovecot.log /var/log/tamsel-exporter/mailgauge.log; do
    [ -s "$f" ] && { echo "--- the end of $f:"; tail -n 15 "$f"; }
  done
  exit 1
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
. "$HERE/install_deb.sh"

install_deb

# The unit as systemd reads it.
unit=/usr/lib/systemd/system/mailgauge.service
out=$(systemd-analyze verify --man=no "$unit" 2>&1) || broke "systemd-analyze verify $unit: $out"
key() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
user=$(key User) group=$(key Group) exec_start=$(key ExecStart)
if [ -z "$user" ] || [ -z "$group" ] || [ -z "$exec_start" ]; then
  broke "the unit lacks User=, Group= or ExecStart="
fi
getent passwd "$user" >/dev/null || broke "the package made no user $user, which the unit runs as"

# Dovecot 2.4 with the shipped statistics file; its stats-reader socket
# readable by the unit's group.
imap_port=$(free_port) web_port=$(free_port)
mkdir -p /etc/dovecot24 /srv/mail
chown vmail:vmail /srv/mail
: >/etc/dovecot24/passwd
for u in "${USERS[@]}"; do
  printf '%s:{PLAIN}%s::::::\n' "$u" "$PASSWORD" >>/etc/dovecot24/passwd
done
cat >/etc/dovecot24/dovecot.conf <<EOF
dovecot_config_version = 2.4.1
dovecot_storage_version = 2.4.1
base_dir = /run/dovecot
log_path = /var/log/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
auth_allow_cleartext = yes
first_valid_uid = 5000
passdb passwd-file {
  passwd_file_path = /etc/dovecot24/passwd
}
userdb static {
  fields {
    uid = vmail
    gid = vmail
    home = /srv/mail/%{user}
  }
}
mail_driver = maildir
mail_path = ~/Maildir
service imap-login {
  inet_listener imap {
    port = $imap_port
  }
  inet_listener imaps {
    port = 0
  }
}
service stats {
  unix_listener stats-reader {
    group = $group
    mode = 0660
  }
}
!include $ROOT/examples/dovecot/mailgauge-stats-2.4.conf
EOF
out=$(doveconf -c /etc/dovecot24/dovecot.conf -n 2>&1 >/dev/null) || broke "doveconf: $out"
rm -f /run/dovecot/stats-reader /run/dovecot/stats-writer
dovecot -c /etc/dovecot24/dovecot.conf || broke "Dovecot 2.4 did not start"
dovecot --version

# mailgauge's packaged configuration, pointed at the statistics service and a free port.
conf=/etc/tamsel-exporter/mailgauge.yaml
sed -i -e "s/^port: .*/port: $web_port/" -e 's/^address: .*/address: 127.0.0.1/' \
  -e 's#^  service: .*#  service: stats#' -e 's#^  socket: .*#  socket: /run/dovecot/stats-reader#' "$conf"
grep -q '^  service: stats$' "$conf" || broke "$conf has no dovecot.service to set"
[[ $exec_start == *"$conf"* ]] || broke "the unit's ExecStart does not read $conf: $exec_start"
# shellcheck disable=SC2086 # ExecStart is a command line to split
setpriv --reuid="$user" --regid="$group" --init-groups --no-new-privs -- $exec_start \
  >/var/log/mailgauge.out 2>&1 &
mg=$!

python3 "$ROOT/scripts/dovecot-client.py" login --port "$imap_port" --password "$PASSWORD" "${USERS[@]}" ||
  broke "the IMAP logins to Dovecot 2.4 failed"

# Dovecot's side: the shipped metrics count alice, and the unit's user may read them.
dump=$(setpriv --reuid="$user" --regid="$group" --init-groups -- \
  python3 "$ROOT/scripts/dovecot-client.py" dump --socket /run/dovecot/stats-reader 2>&1) ||
  broke "the unit's user $user cannot read /run/dovecot/stats-reader: $dump"
grep -q '^mailgauge_logins_alice@example.com' <<<"$dump" ||
  broke "Dovecot 2.4's stats-reader has no mailgauge_logins row for alice: $(head -n 5 <<<"$dump")"

body=/tmp/metrics.txt
for _ in $(seq 1 100); do
  kill -0 "$mg" 2>/dev/null || broke "mailgauge stopped: $(tail -n 3 /var/log/mailgauge.out)"
  curl -fsS -o "$body" "http://127.0.0.1:$web_port/metrics" 2>/dev/null && break
  sleep 0.1
done
[ -s "$body" ] || broke "mailgauge served no /metrics on 127.0.0.1:$web_port within 10 s"
out=$(promtool check metrics <"$body" 2>&1) || broke "promtool check metrics: $out"
grep -E -q '^dovecot_user_[a-z_]+\{user="alice@example.com"\} [1-9]' "$body" ||
  broke "no figure of alice@example.com in the exposition: $(grep '^dovecot' "$body" | head -n 5)"
echo "scrape.sh: $(grep -c -v '^#' "$body") series from Dovecot $(dovecot --version) passed promtool"
