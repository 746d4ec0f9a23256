# shellcheck shell=bash
# A private Dovecot 2.4 (Debian 13's) for the end-to-end tests, run from the
# cached Debian 13 root of tests/debian13/root.sh without changing it (source
# this file; needs root).
#
# An instance lives in one folder of the host (config, runtime, state, log,
# mail homes). Dovecot runs chrooted in the root, in a mount namespace of its
# own where that folder is bound on the root's /srv, so inside the root every
# path of the instance starts with /srv and the root itself is never written.
# Its sockets are reached from the host under the folder: DIR/run/stats-reader.
#
# Users (password $DEMO_DOVECOT_PASSWORD, "secret" unless set), the same on
# 2.3 (demo_dovecot_setup with DEMO_DOVECOT_AUTH=full):
#   USER@DOMAIN ...      given to dc24_setup, from one passwd-file per domain
#   admin@example.com    master user (log in as "USER*admin@example.com")
#   nobody               the system user, through "userdb passwd", the one
#                        userdb with the auth cache (cache hits and misses)
#   anyone unknown       falls through to an IMAP passdb on a closed port:
#                        an internal failure (a db tempfail)

DC24_CONF_DIR=/srv
DC24_RECIPE="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/tests/debian13/root.sh"
DC24_SHIPPED="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/examples/dovecot/mailgauge-stats-2.4.conf"

# dc24_root: prints the cached root with Dovecot 2.4 (made on first use; a
# few minutes); fails with the maker's line on standard error.
dc24_root() { bash "$DC24_RECIPE" dovecot; }

# dc24_setup ROOT DIR IMAP_PORT USER...: writes DIR/dovecot.conf, the passwd
# files and the shipped metrics (DIR/mailgauge-stats.conf, included).
# DC24_EXTRA, when set, is appended to the configuration.
dc24_setup() {
  local root=$1 dir=$2 port=$3 closed u domain
  shift 3
  mkdir -p "$dir/home" "$dir/state" "$dir/system"
  chmod 0755 "$dir"
  # The mail user is the root's vmail (uid 5000); nobody keeps its own uid.
  chown 5000:5000 "$dir/home"
  chown 65534:65534 "$dir/system"
  rm -f "$dir"/passwd.*
  for u in "$@"; do
    domain=${u#*@}
    [ "$domain" = "$u" ] && domain=""
    printf '%s:{PLAIN}%s::::::\n' "$u" "$DEMO_DOVECOT_PASSWORD" >>"$dir/passwd.$domain"
  done
  printf 'nobody:{PLAIN}%s::::::\n' "$DEMO_DOVECOT_PASSWORD" >>"$dir/passwd."
  printf 'admin@example.com:{PLAIN}%s::::::\n' "$DEMO_DOVECOT_PASSWORD" >"$dir/masters"
  # A passdb on a port nothing listens on (free now, so closed).
  closed=$(demo_dovecot_free_port)
  cp "$DC24_SHIPPED" "$dir/mailgauge-stats.conf"
  local c=$DC24_CONF_DIR
  {
    demo_dovecot24_conf "$c" "$port" "$c/mailgauge-stats.conf" "auth_cache_size = 1M
auth_cache_ttl = 1 hour
auth_cache_negative_ttl = 1 hour
auth_master_user_separator = *

passdb masters {
  driver = passwd-file
  master = yes
  passwd_file_path = $c/masters
}
passdb passwd-file {
  passwd_file_path = $c/passwd.%{user | domain}
}
passdb imap {
  imapc_host = 127.0.0.1
  imapc_port = $closed
}
userdb passwd {
  fields {
    home = $c/system/%{user}
  }
}
userdb static {
  fields {
    uid = vmail
    gid = vmail
    home = $c/home/%{user | domain}/%{user | username}
  }
}"
    printf '%s\n' "${DC24_EXTRA:-}"
  } >"$dir/dovecot.conf"
  # The root's hosts file has the name it was made on; a name unknown to it
  # makes every Dovecot process ask DNS, which may hang.
  hostname_known "$root" || echo "dc24: the root's /etc/hosts lacks $(hostname); remake it (root.sh)" >&2
}

hostname_known() { grep -q -w -- "$(hostname)" "$1/etc/hosts"; }

# dc24_in ROOT DIR CMD...: runs CMD chrooted in ROOT with DIR on /srv, in a
# private mount namespace (its own /proc and /tmp).
dc24_in() {
  local root=$1 dir=$2
  shift 2
  # shellcheck disable=SC2016
  unshare --mount --propagation private --fork sh -c '
    root=$1 dir=$2; shift 2
    mount --bind "$dir" "$root/srv" && mount -t proc proc "$root/proc" &&
      mount -t tmpfs tmpfs "$root/tmp" || exit 97
    exec chroot "$root" "$@"' dc24 "$root" "$dir" "$@"
}

# dc24_doveconf ROOT DIR: "doveconf -n" of the instance (errors on stderr).
dc24_doveconf() { dc24_in "$1" "$2" doveconf -c "$DC24_CONF_DIR/dovecot.conf" -n; }

# dc24_doveadm DIR ARGS...: doveadm in the running instance's namespace and
# root, against its sockets (e.g. dc24_doveadm DIR stats dump).
dc24_doveadm() {
  local dir=$1 pid
  shift
  pid=$(cat "$dir/run/master.pid" 2>/dev/null) || return 1
  nsenter --target "$pid" --mount --root doveadm -c "$DC24_CONF_DIR/dovecot.conf" "$@"
}

# dc24_start ROOT DIR: starts the instance and waits until IMAP and the
# stats-reader socket answer (10 s). Dovecot starts its stats process on the
# first connection to one of its sockets.
dc24_start() {
  local root=$1 dir=$2 port
  # Dovecot leaves sockets behind, and stale ones refuse connections.
  rm -rf "$dir/run"
  if ! dc24_in "$root" "$dir" /usr/sbin/dovecot -c "$DC24_CONF_DIR/dovecot.conf" 2>"$dir/start.err"; then
    echo "dovecot 2.4 failed to start: $(tail -n 3 "$dir/start.err" "$dir/dovecot.log" 2>/dev/null | paste -sd' ')" >&2
    return 1
  fi
  port=$(sed -n '/inet_listener imap {/,/}/s/^ *port = //p' "$dir/dovecot.conf")
  for _ in $(seq 1 100); do
    if python3 "$DEMO_DOVECOT_CLIENT" dump --socket "$dir/run/stats-reader" >/dev/null 2>&1 &&
      python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' "$port" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "dovecot 2.4 did not answer within 10 s: $(tail -n 3 "$dir/dovecot.log" 2>/dev/null | paste -sd' ')" >&2
  return 1
}

# dc24_stop ROOT DIR: stops the instance by its master pid (only a process
# whose root is ROOT) and waits for it to go.
dc24_stop() {
  local root=$1 dir=$2 pid
  pid=$(cat "$dir/run/master.pid" 2>/dev/null) || return 0
  [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$(realpath "$root")" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

# mg_has_stats_source: true when MAILGAUGE_BIN knows dovecot.service, that
# is, refuses a bad value of it at start (exit status 1) instead of running.
mg_has_stats_source() {
  local d pid status
  d=$(mktemp -d /tmp/mailgauge-e2e-probe.XXXXXX)
  printf 'address: 127.0.0.1\nport: %s\nlog:\n  log_path: %s/log\ndovecot:\n  service: no_such_service\n' \
    "$(demo_dovecot_free_port)" "$d" >"$d/mailgauge.yaml"
  "$MAILGAUGE_BIN" --config "$d/mailgauge.yaml" >/dev/null 2>&1 </dev/null &
  pid=$!
  for _ in $(seq 1 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    rm -rf "$d"
    return 1
  fi
  wait "$pid"
  status=$?
  rm -rf "$d"
  [ "$status" = 1 ]
}
