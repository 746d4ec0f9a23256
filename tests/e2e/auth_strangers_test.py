#!/usr/bin/env python3
"""Strangers sending wrong passwords while Prometheus' password is not cached.

  python3 tests/e2e/auth_strangers_test.py

Right after a start (or a changed hash) no password is cached, so Prometheus'
scrape needs a bcrypt run just like a stranger's guess. For 10 and for 50
attacking clients, each from an address of its own on 127.0.0.0/8 and each
sending wrong passwords as fast as it can, over plain HTTP and over TLS: at
least 80 % of right-password scrapes of users not yet cached, sent from
127.0.0.1, are answered 200 within 5 s, and a second scrape of a user once
cached is answered 200 within 5 s too. Prints the answered counts, the median
time, mailgauge's CPU use and its peak thread count under attack.

Needs htpasswd; the statistics socket is a path that does not
exist, so every scrape is a quick "dovecot_up 0". MAILGAUGE_BIN names the
binary (default build/mailgauge).
"""

import base64
import os
import random
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

E2E_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, E2E_DIR)
sys.dont_write_bytecode = True
import load_fault_test as lf  # noqa: E402

report, note = lf.report, lf.note

SCRAPERS = 10          # right-password scrapes per run, each of a user not yet cached
ANSWER_S = 5.0
WANT_SHARE = 0.8
BCRYPT_COST = 10       # htpasswd's default
ATTACKERS = (10, 50)


def bcrypt(password):
    out = subprocess.run(["htpasswd", "-nbBC", str(BCRYPT_COST), "x", password], check=True,
                         capture_output=True, text=True).stdout
    return out.strip().split(":", 1)[1]


def copy_cert(d):
    """The fixture certificate for 127.0.0.1, as d/tls.crt and d/tls.key."""
    fixtures = os.path.join(lf.ROOT, "tests", "fixtures", "webconfig")
    for ext in ("crt", "key"):
        shutil.copy(os.path.join(fixtures, f"server.{ext}"), os.path.join(d, f"tls.{ext}"))


def request(user, password):
    token = base64.b64encode(f"{user}:{password}".encode()).decode()
    return (f"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {token}\r\n\r\n").encode()


def connect(port, tls, source="127.0.0.1", timeout=ANSWER_S):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s)
    return s


def read_reply(s):
    """The status of one reply read whole (Content-Length or chunked), or None."""
    f = s.makefile("rb")
    line = f.readline()
    if not line:
        return None
    status = int(line.split()[1])
    length, chunked = None, False
    while True:
        h = f.readline()
        if h in (b"\r\n", b"\n", b""):
            break
        name, _, value = h.decode("latin-1").partition(":")
        if name.strip().lower() == "content-length":
            length = int(value)
        elif name.strip().lower() == "transfer-encoding" and "chunked" in value.lower():
            chunked = True
    if chunked:
        while True:
            size = int(f.readline().split(b";")[0], 16)
            f.read(size + 2)
            if size == 0:
                break
    elif length:
        f.read(length)
    return status


class Attacker(threading.Thread):
    def __init__(self, port, tls, source, users, stop):
        super().__init__(daemon=True)
        self.port, self.tls, self.source, self.users, self.stop = port, tls, source, users, stop
        self.sent = 0

    def run(self):
        s = None
        while not self.stop.is_set():
            try:
                if s is None:
                    s = connect(self.port, self.tls, self.source)
                s.sendall(request(random.choice(self.users), f"guess{random.getrandbits(64)}"))
                self.sent += 1
                if read_reply(s) is None:
                    s.close()
                    s = None
            except (OSError, ValueError, IndexError):
                if s is not None:
                    s.close()
                s = None
        if s is not None:
            s.close()


def scrape(port, tls, user, password):
    """(status or None, seconds) of one scrape on a new connection."""
    t0 = time.monotonic()
    try:
        with connect(port, tls) as s:
            s.sendall(request(user, password))
            status = read_reply(s)
    except (OSError, ValueError, IndexError):
        status = None
    return status, time.monotonic() - t0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def threads(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


def check(tmp, users, attackers, tls):
    name = f"auth_strangers_{attackers}_{'tls' if tls else 'plain'}"
    d = os.path.join(tmp, name)
    os.makedirs(d)
    web = "basic_auth_users:\n" + "".join(f"  {u}: {h}\n" for u, (_, h) in users.items())
    if tls:
        web = (f"tls_server_config:\n  cert_file: {tmp}/tls.crt\n  key_file: {tmp}/tls.key\n") + web
    with open(os.path.join(d, "web.yml"), "w") as f:
        f.write(web)
    port = lf.free_port()
    cfg = os.path.join(d, "mailgauge.yaml")
    with open(cfg, "w") as f:
        f.write(f"address: 127.0.0.1\nport: {port}\nlog:\n  log_path: {d}/mailgauge.log\n"
                f"web_config_file: {d}/web.yml\ndovecot:\n  socket: {d}/no-such-socket\n")
    with open(os.path.join(d, "stderr"), "wb") as err:
        proc = lf.spawn([lf.BIN, "--config", cfg], cwd=d, stdin=subprocess.DEVNULL, stdout=err, stderr=err)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            connect(port, tls, timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    else:
        report("FAIL", name, "mailgauge did not start")
        return
    stop = threading.Event()
    names = list(users)
    crowd = [Attacker(port, tls, f"127.0.{1 + i // 250}.{2 + i % 250}", names, stop) for i in range(attackers)]
    for a in crowd:
        a.start()
    time.sleep(1)  # the strangers have the queue before the scraper comes
    cpu0, wall0 = cpu_seconds(proc.pid), time.monotonic()
    peak_threads = threads(proc.pid)
    first, again = [], []
    for user, (password, _) in users.items():
        first.append(scrape(port, tls, user, password))
        peak_threads = max(peak_threads, threads(proc.pid))
        if first[-1][0] == 200:
            again.append(scrape(port, tls, user, password))
        time.sleep(0.2)
    cpu = (cpu_seconds(proc.pid) - cpu0) / (time.monotonic() - wall0)
    stop.set()
    for a in crowd:
        a.join(10)
    sent = sum(a.sent for a in crowd)
    proc.terminate()
    proc.wait(10)

    answered = [t for status, t in first if status == 200 and t <= ANSWER_S]
    cached_ok = [t for status, t in again if status == 200 and t <= ANSWER_S]
    median = f"{statistics.median(answered):.2f} s" if answered else "-"
    others = sorted(f"{status} after {t:.1f} s" for status, t in first if status != 200 or t > ANSWER_S)
    figures = (f"{len(answered)}/{len(first)} uncached right-password scrapes answered within {ANSWER_S:.0f} s "
               f"(median {median}), {len(cached_ok)}/{len(again)} cached, {sent} stranger requests, "
               f"{cpu:.2f} CPU, peak {peak_threads} threads" + (f"; others: {', '.join(others)}" if others else ""))
    if len(answered) < WANT_SHARE * len(first):
        report("FAIL", name, figures + f"; want at least {WANT_SHARE:.0%}")
    elif len(cached_ok) != len(again):
        report("FAIL", name, figures + "; every cached scrape must be answered")
    else:
        report("PASS", f"{name} ({figures})")


def main():
    if not os.access(lf.BIN, os.X_OK):
        report("FAIL", "setup", f"no mailgauge binary at {lf.BIN} (set MAILGAUGE_BIN)")
        return 1
    for tool in ("htpasswd",):
        if shutil.which(tool) is None:
            report("SKIP", "auth_strangers", f"needs {tool}")
            return 0
    tmp = tempfile.mkdtemp(prefix="mailgauge-strangers-")
    try:
        copy_cert(tmp)
        # Each run starts mailgauge afresh, so each user's first scrape is uncached.
        users = {}
        for i in range(SCRAPERS):
            password = f"right-{random.getrandbits(48)}"
            users[f"prom{i}"] = (password, bcrypt(password))
        for n in ATTACKERS:
            for tls in (False, True):
                check(tmp, users, n, tls)
    finally:
        lf.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if lf.failures else 0


if __name__ == "__main__":
    sys.exit(main())
