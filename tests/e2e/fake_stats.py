#!/usr/bin/env python3
"""A stand-in for Dovecot's statistics socket with a fixed user reply.

  fake_stats.py SOCKET_PATH

Like Dovecot it keeps each connection open after the reply, so the client
has to stop at the reply's empty line. Runs until killed.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stats_peer  # noqa: E402

REPLY = (
    "user\tnum_logins\tnum_cmds\tuser_cpu\n"
    "alice@example.com\t3\t17\t0.7032\n"
    "bob@example.com\t1\t4\t0.6\n"
    "\n"
).encode()


def main():
    path = sys.argv[1]
    srv = stats_peer.listen(path)
    peer = stats_peer.Peer(path)
    peer.data = REPLY
    peer.accept_loop(srv)


if __name__ == "__main__":
    main()
