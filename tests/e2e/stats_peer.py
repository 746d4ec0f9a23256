#!/usr/bin/env python3
"""A scriptable stand-in for Dovecot's statistics socket.

  stats_peer.py SOCKET_PATH

Answers "EXPORT\\tuser\\n" with a generated reply of Dovecot's 29 user
columns. Like Dovecot it ends the reply with an empty line and keeps the
connection open until the client closes it. Commands arrive on standard
input, one per line, and each is acknowledged with "ok" on standard output:

  users N            reply with N users (the default is 3)
  cut OFFSET close   send only the first OFFSET bytes of the reply, then close
  cut OFFSET stall   send only the first OFFSET bytes, then never another byte

In the cut modes every connection also prints "sent OFFSET" once its bytes
are out, so a test knows the exchange is in flight. "ready" is printed once
the socket listens. Runs until standard input closes or it is killed.

The module also builds the reply and the values a scrape should expose for
it (reply(), expected_samples()), so a test and the peer agree on both.
"""

import os
import socket
import sys
import threading

COLUMNS = (
    "reset_timestamp last_update num_logins num_cmds user_cpu sys_cpu clock_time "
    "min_faults maj_faults vol_cs invol_cs disk_input disk_output read_count read_bytes "
    "write_count write_bytes mail_lookup_path mail_lookup_attr mail_read_count "
    "mail_read_bytes mail_cache_hits auth_successes auth_master_successes auth_failures "
    "auth_db_tempfails auth_cache_hits auth_cache_misses"
).split()

# Dovecot prints these as "%lu.%u": seconds, a point, unpadded microseconds.
SECONDS_MICROS = {"user_cpu", "sys_cpu", "clock_time"}


def user_name(i):
    return f"user{i:05d}@example.com"


def _raw_value(i, col_index):
    col = COLUMNS[col_index]
    if col in SECONDS_MICROS:
        return f"{i % 50}.{(i * 37 + col_index) % 1000000}"
    if col == "last_update":
        return f"1700000000.{i % 1000000:06d}"
    if col_index == len(COLUMNS) - 1:
        # Six digits, so a reply cut inside it would show a different number.
        return str(100000 + i)
    return str(i * 31 + col_index * 7)


def _value_of(col, raw):
    if col in SECONDS_MICROS:
        secs, micros = raw.split(".")
        return (int(secs) * 1000000 + int(micros)) / 1e6
    return float(raw)


def row(i):
    return "\t".join([user_name(i)] + [_raw_value(i, j) for j in range(len(COLUMNS))]) + "\n"


def reply(users):
    """The whole reply for `users` users, ending in Dovecot's empty line."""
    head = "user\t" + "\t".join(COLUMNS) + "\n"
    return (head + "".join(row(i) for i in range(users)) + "\n").encode()


def expected_samples(users):
    """(metric name, user) -> value for every statistics sample of reply(users)."""
    out = {}
    for i in range(users):
        name = user_name(i)
        for j, col in enumerate(COLUMNS):
            out[("dovecot_user_" + col, name)] = _value_of(col, _raw_value(i, j))
    return out


class Peer:
    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.data = reply(3)
        self.cut = None  # (offset, "close" | "stall")

    def say(self, text):
        with self.lock:
            sys.stdout.write(text + "\n")
            sys.stdout.flush()

    def serve(self, conn):
        with conn:
            buf = b""
            while b"\n" not in buf:
                chunk = conn.recv(1024)
                if not chunk:
                    return
                buf += chunk
            if buf.split(b"\n", 1)[0] != b"EXPORT\tuser":
                return  # what Dovecot does with a request it does not know
            with self.lock:
                data, cut = self.data, self.cut
            try:
                if cut is None:
                    conn.sendall(data)
                else:
                    conn.sendall(data[: cut[0]])
                    self.say(f"sent {cut[0]}")
                    if cut[1] == "close":
                        return
                # Dovecot keeps the connection open; so does a stalled peer.
                while conn.recv(65536):
                    pass
            except OSError:
                pass

    def accept_loop(self, srv):
        while True:
            try:
                conn, _ = srv.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def command(self, line):
        parts = line.split()
        if parts[:1] == ["users"] and len(parts) == 2:
            data = reply(int(parts[1]))
            with self.lock:
                self.data, self.cut = data, None
        elif parts[:1] == ["cut"] and len(parts) == 3 and parts[2] in ("close", "stall"):
            with self.lock:
                self.cut = (int(parts[1]), parts[2])
        else:
            self.say(f"error unknown command {line.strip()!r}")
            return
        self.say("ok")


def listen(path):
    """A listening Unix socket at path, replacing a stale one."""
    if os.path.exists(path):
        os.unlink(path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(128)
    return srv


def main():
    path = sys.argv[1]
    srv = listen(path)
    peer = Peer(path)
    threading.Thread(target=peer.accept_loop, args=(srv,), daemon=True).start()
    peer.say("ready")
    for line in sys.stdin:
        if line.strip():
            peer.command(line)


if __name__ == "__main__":
    main()
