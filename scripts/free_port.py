#!/usr/bin/env python3
"""Prints a TCP port that is free on 127.0.0.1 now: the first of the given
ports that is, else one the system picks. The tests and benchmarks import
free_port() from here or run this file.

    python3 scripts/free_port.py [PORT...]
"""

import socket
import sys


def free_port(*preferred):
    for port in (*preferred, 0):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return s.getsockname()[1]
    raise OSError("no free port on 127.0.0.1")


if __name__ == "__main__":
    print(free_port(*(int(a) for a in sys.argv[1:])))
