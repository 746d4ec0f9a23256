#!/usr/bin/env python3
"""Small client for a Dovecot instance: IMAP logins and raw statistics.

  dovecot-client.py probe  --socket PATH
  dovecot-client.py export --socket PATH [--scope user] [--filter F]... [--timeout 5]
  dovecot-client.py login  --port N [--host 127.0.0.1] --password PW USER...

Only the standard library is used, so a bare python3 is enough.
"""

import argparse
import imaplib
import socket
import sys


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
    args = p.parse_args()
    return {"probe": probe, "export": export, "login": login}[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
