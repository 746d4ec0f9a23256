# shellcheck shell=bash
# Private Dovecot instances for demonstrations and tests (source this file).
#
# An instance lives entirely in one folder of its own (config, runtime,
# state, log, mail homes) and listens for IMAP on 127.0.0.1 only. Its old
# statistics service answers on the socket path it is given, which is the
# one part that reaches outside the folder. Needs root, dovecot-core,
# dovecot-imapd and python3.

DEMO_DOVECOT_SCRIPTS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
DEMO_DOVECOT_CLIENT=$DEMO_DOVECOT_SCRIPTS/dovecot-client.py
# The demonstration users' password; set DEMO_DOVECOT_PASSWORD to choose another.
DEMO_DOVECOT_PASSWORD=${DEMO_DOVECOT_PASSWORD:-secret}

# demo_dovecot_free_port: prints a TCP port that is free on 127.0.0.1 now.
demo_dovecot_free_port() { python3 "$DEMO_DOVECOT_SCRIPTS/free_port.py"; }

# demo_dovecot_folder DIR USER...: DIR's home and state folders and its
# passwd-file of USERs, each with the demonstration password.
demo_dovecot_folder() {
  local dir=$1 u
  shift
  mkdir -p "$dir/home" "$dir/state"
  # Dovecot's unprivileged processes must reach the folder; mail is stored as
  # nobody, the one uid this instance accepts.
  chmod 0755 "$dir"
  chown nobody:nogroup "$dir/home"
  : >"$dir/users"
  for u in "$@"; do
    printf '%s:{PLAIN}%s::::::\n' "$u" "$DEMO_DOVECOT_PASSWORD" >>"$dir/users"
  done
}

# demo_dovecot_setup DIR SOCKET PORT USER...: writes DIR/dovecot.conf and the
# password file for the given users (password "secret").
#
# Two settings in the environment widen it for tests of the newer statistics
# on the same sessions (both unset: the instance is as before):
#   DEMO_DOVECOT_AUTH=full     also a master user admin@example.com (log in as
#                              "USER*admin@example.com"), the system user
#                              nobody through "userdb passwd" (the one db with
#                              the auth cache), and a passdb on a closed port
#                              that every unknown user falls through to (an
#                              internal failure)
#   DEMO_DOVECOT_STATS_CONF=F  F (a file of metric blocks) is copied to
#                              DIR/stats-metrics.conf and included; the
#                              stats-reader socket is DIR/run/stats-reader
demo_dovecot_setup() {
  local dir=$1 socket=$2 port=$3 auth_first="" auth_last="" metrics=""
  shift 3
  demo_dovecot_folder "$dir" "$@"
  if [ "${DEMO_DOVECOT_AUTH:-}" = full ]; then
    printf 'nobody:{PLAIN}%s::::::\n' "$DEMO_DOVECOT_PASSWORD" >>"$dir/users"
    printf 'admin@example.com:{PLAIN}%s::::::\n' "$DEMO_DOVECOT_PASSWORD" >"$dir/masters"
    auth_first="auth_cache_size = 1M
auth_cache_ttl = 1 hour
auth_cache_negative_ttl = 1 hour
auth_master_user_separator = *
passdb {
  driver = passwd-file
  master = yes
  args = scheme=PLAIN $dir/masters
}
userdb {
  driver = passwd
  override_fields = home=$dir/home/%u
}"
    auth_last="passdb {
  driver = imap
  args = host=127.0.0.1 port=$(demo_dovecot_free_port)
}"
  fi
  if [ -n "${DEMO_DOVECOT_STATS_CONF:-}" ]; then
    cp "$DEMO_DOVECOT_STATS_CONF" "$dir/stats-metrics.conf"
    metrics="!include $dir/stats-metrics.conf"
  fi
  cat >"$dir/dovecot.conf" <<EOF
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
mail_location = maildir:~/Maildir
default_login_user = dovenull
default_internal_user = dovecot
first_valid_uid = 65534
last_valid_uid = 65534
$auth_first

passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/users
}
userdb {
  driver = static
  args = uid=nobody gid=nogroup home=$dir/home/%u
}
$auth_last

service imap-login {
  inet_listener imap {
    address = 127.0.0.1
    port = $port
  }
  inet_listener imaps {
    port = 0
  }
}

# The old statistics plugin is what serves EXPORT requests; without
# old_stats_refresh nothing is tracked, without auth_stats the auth_* columns
# stay 0, and without the fifo owners the imap processes cannot report.
mail_plugins = \$mail_plugins old_stats
protocol imap {
  mail_plugins = \$mail_plugins imap_old_stats
}
plugin {
  old_stats_refresh = 1 secs
  old_stats_track_cmds = yes
}
auth_stats = yes
service old-stats {
  unix_listener $socket {
    mode = 0600
  }
  fifo_listener old-stats-mail {
    mode = 0600
    user = nobody
  }
  fifo_listener old-stats-user {
    mode = 0600
    user = nobody
  }
}
$metrics
EOF
}

# demo_dovecot24_conf DIR PORT STATS AUTH: prints a Dovecot 2.4 (Debian 13)
# configuration, which has no old statistics: its statistics service, with
# the metrics of the file STATS (included), answers on DIR/run/stats-reader.
# DIR is the instance's folder as Dovecot sees it (its runtime, state and
# log), PORT its IMAP port on 127.0.0.1 and AUTH its passdb and userdb blocks
# with any settings they need.
demo_dovecot24_conf() {
  local dir=$1 port=$2 stats=$3 auth=$4
  cat <<EOF
dovecot_config_version = 2.4.1
dovecot_storage_version = 2.4.1
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
protocols = imap
listen = 127.0.0.1
ssl = no
auth_allow_cleartext = yes
auth_mechanisms = plain login
default_login_user = dovenull
default_internal_user = dovecot
first_valid_uid = 5000
last_valid_uid = 65534

$auth
mail_driver = maildir
mail_path = ~/Maildir

service imap-login {
  inet_listener imap {
    port = $port
  }
  inet_listener imaps {
    port = 0
  }
}

!include $stats
EOF
}

# demo_dovecot24_setup DIR PORT USER...: the same as demo_dovecot_setup for
# Dovecot 2.4, with the metrics of examples/dovecot/mailgauge-stats-2.4.conf.
demo_dovecot24_setup() {
  local dir=$1 port=$2
  shift 2
  demo_dovecot_folder "$dir" "$@"
  demo_dovecot24_conf "$dir" "$port" \
    "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/examples/dovecot/mailgauge-stats-2.4.conf" "passdb passwd-file {
  passwd_file_path = $dir/users
}
userdb static {
  fields {
    uid = nobody
    gid = nogroup
    home = $dir/home/%{user}
  }
}" >"$dir/dovecot.conf"
}

# demo_dovecot_serving SOCKET: true when something accepts connections there.
demo_dovecot_serving() {
  python3 "$DEMO_DOVECOT_CLIENT" probe --socket "$1" 2>/dev/null
}

# demo_dovecot_start DIR SOCKET: starts the instance set up in DIR and waits
# until its statistics socket and its IMAP listener answer.
demo_dovecot_start() {
  local dir=$1 socket=$2
  mkdir -p "$(dirname "$socket")"
  # Dovecot leaves its sockets behind on stop, and a stale one would refuse
  # the new listener's clients.
  if [ -S "$socket" ] && ! demo_dovecot_serving "$socket"; then
    rm -f "$socket"
  fi
  if ! dovecot -c "$dir/dovecot.conf"; then
    echo "dovecot failed to start; its log:" >&2
    tail -n 20 "$dir/dovecot.log" >&2 2>/dev/null
    return 1
  fi
  local _
  for _ in $(seq 1 100); do
    if demo_dovecot_serving "$socket"; then
      return 0
    fi
    sleep 0.1
  done
  echo "dovecot did not open $socket within 10 s; its log:" >&2
  tail -n 20 "$dir/dovecot.log" >&2 2>/dev/null
  return 1
}

# demo_dovecot_stop DIR [SOCKET]: stops the instance and waits for its master
# process to go; removes its statistics socket when given.
demo_dovecot_stop() {
  local dir=$1 socket=${2:-}
  local pidfile="$dir/run/master.pid" pid=""
  [ -f "$pidfile" ] && pid=$(cat "$pidfile" 2>/dev/null)
  doveadm -c "$dir/dovecot.conf" stop 2>/dev/null || true
  if [ -n "$pid" ]; then
    local _
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  if [ -n "$socket" ]; then
    rm -f "$socket"
  fi
}

# demo_dovecot_login PORT USER...: logs each user in over IMAP, looks at the
# inbox and logs out.
demo_dovecot_login() {
  local port=$1
  shift
  python3 "$DEMO_DOVECOT_CLIENT" login --port "$port" --password "$DEMO_DOVECOT_PASSWORD" "$@"
}

# demo_dovecot_export SOCKET [SCOPE]: prints the raw EXPORT reply.
demo_dovecot_export() {
  python3 "$DEMO_DOVECOT_CLIENT" export --socket "$1" --scope "${2:-user}"
}
