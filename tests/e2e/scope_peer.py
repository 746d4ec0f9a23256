#!/usr/bin/env python3
"""A statistics peer that records every request it gets.

  scope_peer.py SOCKET_PATH RECORD_FILE [--flood | --dup-first | --silent]

Each request line is appended to RECORD_FILE as Python's repr() of its bytes,
one line per connection that sends anything, so a test sees exactly
what was sent. The reply
depends on the scope: user, domain and ip get a small reply of their layout,
global its two lines; anything else gets no byte and the connection is
closed, as Dovecot does. Like Dovecot it keeps the connection open after a
reply. With --flood the user scope gets a header and then rows as fast as
the client takes them, never ending; with --dup-first its first reply names
one user twice (later ones are the usual); with --silent no request is ever
answered. Runs until killed.
"""

import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stats_peer  # noqa: E402

REPLIES = {
    b"user": b"user\tnum_logins\tnum_cmds\tuser_cpu\n"
    b"alice@example.com\t3\t17\t0.7032\n"
    b"bob@example.com\t1\t4\t0.6\n\n",
    b"domain": b"domain\tnum_logins\tnum_connected_sessions\n"
    b"example.com\t4\t1\n\t2\t0\n\n",
    b"ip": b"ip\tnum_logins\tnum_connected_sessions\n127.0.0.1\t6\t1\n\n",
    b"global": b"reset_timestamp\tlast_update\tnum_logins\tnum_connected_sessions\n"
    b"1700000000\t1700000100.250000\t6\t1\n",
}


def flood(conn):
    conn.sendall(b"user\tnum_logins\tnum_cmds\n")
    n = 0
    while True:
        # Names never repeat: a duplicate would fail the scrape for another reason.
        conn.sendall(b"".join(b"u%d\t1\t2\n" % i for i in range(n, n + 5000)))
        n += 5000


DUP_REPLY = b"user\tnum_logins\nalice\t1\nalice\t2\n\n"


def serve(conn, record, lock, mode, state):
    with conn:
        buf = b""
        while b"\n" not in buf:
            chunk = conn.recv(1024)
            if not chunk:
                break
            buf += chunk
        if not buf:
            return  # a probe that only connects
        with lock, open(record, "a") as f:
            f.write(repr(buf) + "\n")
            state["requests"] += 1
            first = state["requests"] == 1
        fields = buf.split(b"\n", 1)[0].split(b"\t")
        if len(fields) < 2 or fields[0] != b"EXPORT" or fields[1] not in REPLIES:
            return
        try:
            if mode == "--flood" and fields[1] == b"user":
                flood(conn)
            if mode == "--dup-first" and fields[1] == b"user" and first:
                conn.sendall(DUP_REPLY)
            elif mode != "--silent":
                conn.sendall(REPLIES[fields[1]])
            while conn.recv(65536):
                pass
        except OSError:
            pass


def main():
    path, record = sys.argv[1], sys.argv[2]
    mode = sys.argv[3] if len(sys.argv) > 3 else ""
    srv = stats_peer.listen(path)
    os.chmod(path, 0o666)
    lock = threading.Lock()
    state = {"requests": 0}
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, record, lock, mode, state), daemon=True).start()


if __name__ == "__main__":
    main()
