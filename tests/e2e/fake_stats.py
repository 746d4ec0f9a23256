#!/usr/bin/env python3
"""A stand-in for Dovecot's statistics socket with a fixed user reply.

  fake_stats.py SOCKET_PATH

Like Dovecot it keeps each connection open after the reply, so the client
has to stop at the reply's empty line. Runs until killed.
"""

import os
import socket
import sys
import threading

REPLY = (
    "user\tnum_logins\tnum_cmds\tuser_cpu\n"
    "alice@example.com\t3\t17\t0.7032\n"
    "bob@example.com\t1\t4\t0.6\n"
    "\n"
).encode()


def serve(conn):
    with conn:
        buf = b""
        while b"\n" not in buf:
            chunk = conn.recv(1024)
            if not chunk:
                return
            buf += chunk
        if buf.split(b"\n", 1)[0] != b"EXPORT\tuser":
            return
        conn.sendall(REPLY)
        while conn.recv(1024):
            pass


def main():
    path = sys.argv[1]
    if os.path.exists(path):
        os.unlink(path)
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(path)
    srv.listen(64)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
