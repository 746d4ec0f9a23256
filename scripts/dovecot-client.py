#!/usr/bin/env python3
"""Small client for a Dovecot instance: IMAP logins and raw statistics.

  dovecot-client.py probe  --socket PATH
  dovecot-client.py export --socket PATH [--scope user] [--filter F]... [--timeout 5]
  dovecot-client.py login  --port N [--host 127.0.0.1] --password PW USER...
  dovecot-client.py dump   --socket PATH [--field count --field sum] [--timeout 5]
  dovecot-client.py work   --port N --password PW STEP...
  dovecot-client.py hold   --port N --password PW --release FILE USER
  dovecot-client.py strangers --port N [--count 100] [--threads 8] [--empty]

dump reads the newer statistics (stats-reader): the VERSION handshake, then
one DUMP; it never resets, adds or removes metrics. work runs IMAP steps in
order: USER (login, SELECT, NOOP, logout), bad:USER (a wrong password,
expected to fail), fail:USER (the right password, expected to fail, e.g. a
user whose passdb is down), master:USER*MASTER (a master login with the
master's password). hold logs USER in, prints "held", and logs out once FILE
exists (at most 60 s later). strangers fails COUNT logins as a client
that knows no account would: a new random name in a random domain each, on
a connection of its own; with --empty it first tries the names Dovecot
files under "empty_user" or the empty name: LOGIN empty_user, AUTHENTICATE
PLAIN with an empty name, LOGIN "", and LOGIN x@empty_user (the domain
"empty_user"). It prints how many were refused.

Only the standard library is used, so a bare python3 is enough.
"""

import argparse
import base64
import concurrent.futures
import imaplib
import os
import random
import socket
import sys
import time


def probe(args):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(args.timeout)
    try:
        s.connect(args.socket)
    except OSError as e:
        print(f"probe {args.socket}: {e}", file=sys.stderr)
        return 1
    finally:
        s.close()
    return 0


def read_reply(sock, scope):
    """Reads one EXPORT reply. Dovecot keeps the connection open after it, so
    the reply's own end is what stops the read: the empty line of a detail
    scope (a lone line feed when it has no rows) or line 2 of "global"."""
    data = b""
    while True:
        if scope == "global":
            if data.count(b"\n") >= 2:
                return data
        elif data == b"\n" or b"\n\n" in data:
            return data
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def export(args):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(args.timeout)
    try:
        s.connect(args.socket)
        s.sendall("\t".join(["EXPORT", args.scope] + args.filter).encode() + b"\n")
        data = read_reply(s, args.scope)
    except OSError as e:
        print(f"export {args.scope} from {args.socket}: {e}", file=sys.stderr)
        return 1
    finally:
        s.close()
    sys.stdout.write(data.decode("utf-8", "replace"))
    return 0


def login(args):
    for user in args.users:
        try:
            imap = imaplib.IMAP4(args.host, args.port, timeout=args.timeout)
            imap.login(user, args.password)
            imap.select("INBOX")
            imap.noop()
            imap.logout()
        except (OSError, imaplib.IMAP4.error) as e:
            print(f"imap login of {user} at {args.host}:{args.port}: {e}", file=sys.stderr)
            return 1
    return 0


def read_dump(sock):
    """Reads the server's VERSION line and one DUMP reply, up to its empty
    line (the server keeps the connection open)."""
    data = b""
    while True:
        head, sep, rest = data.partition(b"\n")
        if sep and (rest == b"\n" or b"\n\n" in rest):
            return head, rest
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError(f"connection closed after {len(data)} bytes")
        data += chunk


def dump(args):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(args.timeout)
    fields = args.field or ["count", "sum"]
    try:
        s.connect(args.socket)
        s.sendall(b"VERSION\tstats-reader-client\t2\t0\n" + "\t".join(["DUMP"] + fields).encode() + b"\n")
        head, reply = read_dump(s)
    except OSError as e:
        print(f"dump from {args.socket}: {e}", file=sys.stderr)
        return 1
    finally:
        s.close()
    if not head.startswith(b"VERSION\tstats-reader-server\t2\t"):
        print(f"dump from {args.socket}: unexpected greeting {head!r}", file=sys.stderr)
        return 1
    sys.stdout.write(reply.decode("utf-8", "replace"))
    return 0


def imap_session(host, port, user, password, timeout):
    imap = imaplib.IMAP4(host, port, timeout=timeout)
    try:
        imap.login(user, password)
    except imaplib.IMAP4.error:
        imap.shutdown()
        raise
    imap.select("INBOX")
    imap.noop()
    return imap


def work(args):
    for step in args.steps:
        kind, _, user = step.rpartition(":")
        password = "wrong-" + args.password if kind == "bad" else args.password
        try:
            imap = imap_session(args.host, args.port, user, password, args.timeout)
        except imaplib.IMAP4.error as e:
            if kind in ("bad", "fail"):
                continue
            print(f"imap step {step} at {args.host}:{args.port}: {e}", file=sys.stderr)
            return 1
        except OSError as e:
            print(f"imap step {step} at {args.host}:{args.port}: {e}", file=sys.stderr)
            return 1
        if kind in ("bad", "fail"):
            print(f"imap step {step}: the login succeeded", file=sys.stderr)
            imap.logout()
            return 1
        imap.logout()
    return 0


def hold(args):
    try:
        imap = imap_session(args.host, args.port, args.user, args.password, args.timeout)
        print("held", flush=True)
        for _ in range(600):
            if os.path.exists(args.release):
                break
            time.sleep(0.1)
        imap.logout()
    except (OSError, imaplib.IMAP4.error) as e:
        print(f"imap hold of {args.user} at {args.host}:{args.port}: {e}", file=sys.stderr)
        return 1
    return 0


def refused(host, port, timeout, command, follow=None):
    """Sends one login command on a fresh connection; True when Dovecot
    refused it with NO or BAD (a raw socket: imaplib cannot send an empty
    user name)."""
    with socket.create_connection((host, port), timeout) as s:
        f = s.makefile("rwb")
        f.readline()
        f.write(command)
        f.flush()
        line = f.readline()
        if follow is not None and line.startswith(b"+"):
            f.write(follow)
            f.flush()
            line = f.readline()
        return line.split(b" ")[1:2] in ([b"NO"], [b"BAD"])


def strangers(args):
    rng = random.Random(args.seed)
    commands = []
    if args.empty:
        commands += [(b"a LOGIN empty_user x\r\n", None),
                     (b"a AUTHENTICATE PLAIN\r\n", base64.b64encode(b"\0\0x") + b"\r\n"),
                     (b'a LOGIN "" x\r\n', None),
                     (b"a LOGIN x@empty_user x\r\n", None)]
    letters = "abcdefghijklmnopqrstuvwxyz"
    for _ in range(args.count):
        name = "".join(rng.choice(letters) for _ in range(10))
        domain = "".join(rng.choice(letters) for _ in range(8))
        commands.append((f"a LOGIN {name}@{domain}.test wrong\r\n".encode(), None))
    with concurrent.futures.ThreadPoolExecutor(args.threads) as pool:
        try:
            done = list(pool.map(lambda c: refused(args.host, args.port, args.timeout, *c), commands))
        except OSError as e:
            print(f"strangers at {args.host}:{args.port}: {e}", file=sys.stderr)
            return 1
    print(f"{sum(done)} of {len(done)} refused")
    return 0 if all(done) else 1


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    for name in ("probe", "export"):
        c = sub.add_parser(name)
        c.add_argument("--socket", required=True)
        c.add_argument("--timeout", type=float, default=5.0)
        if name == "export":
            c.add_argument("--scope", default="user")
            c.add_argument("--filter", action="append", default=[], help="an EXPORT filter; may be repeated")
    c = sub.add_parser("login")
    c.add_argument("--host", default="127.0.0.1")
    c.add_argument("--port", type=int, required=True)
    c.add_argument("--password", required=True)
    c.add_argument("--timeout", type=float, default=10.0)
    c.add_argument("users", nargs="+")
    c = sub.add_parser("dump")
    c.add_argument("--socket", required=True)
    c.add_argument("--timeout", type=float, default=5.0)
    c.add_argument("--field", action="append", default=[], help="a value field; default count and sum")
    c = sub.add_parser("strangers")
    c.add_argument("--host", default="127.0.0.1")
    c.add_argument("--port", type=int, required=True)
    c.add_argument("--count", type=int, default=100)
    c.add_argument("--threads", type=int, default=8)
    c.add_argument("--seed", type=int, default=None)
    c.add_argument("--timeout", type=float, default=30.0)
    c.add_argument("--empty", action="store_true", help="first the three logins with an empty or odd name")
    for name in ("work", "hold"):
        c = sub.add_parser(name)
        c.add_argument("--host", default="127.0.0.1")
        c.add_argument("--port", type=int, required=True)
        c.add_argument("--password", required=True)
        c.add_argument("--timeout", type=float, default=10.0)
        if name == "work":
            c.add_argument("steps", nargs="+")
        else:
            c.add_argument("--release", required=True)
            c.add_argument("user")
    args = p.parse_args()
    return {"probe": probe, "export": export, "login": login, "dump": dump, "work": work, "hold": hold,
            "strangers": strangers}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
