#!/usr/bin/env python3
"""Fault and load test of the built binary on 127.0.0.1.

  python3 tests/e2e/load_fault_test.py

mailgauge and the statistics peer (mg_stats_peer, driven by stats_peer.py)
run inside a private mount namespace whose /var/run/dovecot is a folder of
the test, so a Dovecot on this machine is neither used nor disturbed. Checks:

  - sixteen concurrent scrapers for 30 s at 10,000 users: every reply is
    complete and carries the same sample set; descriptors and RSS go back
    to their idle level afterwards;
  - two hundred clients sending their headers one byte per second do not
    delay a scrape or /healthz;
  - a peer restarted mid-scrape, closing in the middle of a line, or sending
    a cut last line and then stalling: dovecot_up 0 and no cut value exposed;
  - SIGTERM during a scrape that hangs on the peer: stop lines, exit 0 within
    about a second;
  - the log on a full file system: notices on standard error, no crash, and
    lines reach the log again once there is space;
  - a burst of concurrent scrapes against the rate limiter: exactly the
    bucket size passes.

Prints "PASS name", "FAIL name: why" or "SKIP name: why" per check and exits 1
on any failure. MAILGAUGE_BIN names the binary (default build/mailgauge);
MAILGAUGE_LOAD_SECONDS shortens the load phase for a quick local run.
"""

import gzip
import hashlib
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib

E2E_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(E2E_DIR))
sys.path[:0] = [E2E_DIR, os.path.join(ROOT, "scripts")]
sys.dont_write_bytecode = True
import stats_peer  # noqa: E402
from free_port import free_port  # noqa: E402,F401  (also used through this module)

BIN = os.path.realpath(os.environ.get("MAILGAUGE_BIN") or os.path.join(ROOT, "build", "mailgauge"))
SOCKET_DIR = "/var/run/dovecot"
SOCKET = SOCKET_DIR + "/stats"
LOAD_USERS = 10000
LOAD_SCRAPERS = 16
LOAD_SECONDS = float(os.environ.get("MAILGAUGE_LOAD_SECONDS", "30"))
SLOW_CLIENTS = 200
FAULT_USERS = 50
BUCKET = 20
TAKERS = 100
# "Promptly" and "about a second", with room for a loaded 2-core machine.
PROMPT_S = 2.0
STOP_S = 3.0

failures = 0


def report(kind, name, why=""):
    global failures
    if kind == "FAIL":
        failures += 1
    print(f"{kind} {name}" + (f": {why}" if why else ""), flush=True)


def note(text):
    print("    " + text, flush=True)


# ---------------------------------------------------------------- processes

_started = []
# A test killed outright does not leave its children behind: they get SIGKILL
# when it dies (without a fork hook, which threads make unsafe).
_DIE_WITH_PARENT = ["setpriv", "--pdeathsig", "KILL"] if shutil.which("setpriv") else []


def spawn(args, **kw):
    p = subprocess.Popen(_DIE_WITH_PARENT + list(args), **kw)
    _started.append(p)
    return p


def stop_all():
    for p in _started:
        if p.poll() is None:
            p.terminate()
    deadline = time.monotonic() + 3
    for p in _started:
        try:
            p.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def start_peer():
    """The statistics peer on SOCKET, stopped with everything else at exit."""
    return stats_peer.Peer(SOCKET, spawn)


class Mailgauge:
    def __init__(self, workdir, log_path=None, args=()):
        os.makedirs(workdir, exist_ok=True)
        self.dir = workdir
        self.port = free_port()
        self.log = log_path or os.path.join(workdir, "mailgauge.log")
        self.stdout = os.path.join(workdir, "stdout")
        self.stderr = os.path.join(workdir, "stderr")
        cfg = os.path.join(workdir, "mailgauge.yaml")
        with open(cfg, "w") as f:
            f.write(f"address: 127.0.0.1\nport: {self.port}\nlog:\n  level: info\n  log_path: {self.log}\n")
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.proc = spawn([BIN, "--config", cfg, *args], cwd=workdir, stdin=subprocess.DEVNULL,
                              stdout=out, stderr=err)
        self.pid = self.proc.pid

    def wait_listening(self):
        for _ in range(100):
            if self.proc.poll() is not None:
                return False
            try:
                if get(self.port, "/healthz", timeout=2)[0] == 200:
                    return True
            except OSError:
                pass
            time.sleep(0.1)
        return False

    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def status_kib(self, field):
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def read(self, which):
        with open(which, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_fds(self, want, limit_s=5):
        """Polls until the descriptor count is back to want; returns the last count."""
        deadline = time.monotonic() + limit_s
        n = self.fds()
        while n != want and time.monotonic() < deadline:
            time.sleep(0.1)
            n = self.fds()
        return n


# ---------------------------------------------------------------- HTTP

def get(port, path, timeout=30, headers=None, conn=None):
    """(status, body bytes); the body is decompressed when the reply says gzip."""
    c = conn or http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        c.request("GET", path, headers=headers or {})
        r = c.getresponse()
        body = r.read()
        if r.getheader("Content-Encoding") == "gzip":
            body = gzip.decompress(body)
        return r.status, body
    finally:
        if conn is None:
            c.close()


# What a cut or refused reply raises, a truncated gzip stream included.
REPLY_ERRORS = (OSError, EOFError, zlib.error, http.client.HTTPException)

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')


def parse_samples(body):
    """Maps (name, label text) to the value text of every sample line."""
    out = {}
    for line in body.decode("utf-8").split("\n"):
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        if not m:
            raise ValueError(f"unparsable sample line {line!r}")
        key = (m.group(1), m.group(2) or "")
        if key in out:
            raise ValueError(f"sample twice: {line!r}")
        out[key] = m.group(3)
    return out


def stats_view(samples):
    """The statistics samples as (name, user) -> float, and dovecot_up as text."""
    stats = {}
    for (name, labels), value in samples.items():
        if name.startswith("dovecot_user_"):
            user = dict(LABEL.findall(labels)).get("user")
            stats[(name, user)] = float(value)
    return stats, samples.get(("dovecot_up", 'scope="user"'))


def stats_problems(stats, expected, complete):
    """Samples that the full reply does not hold with that value; with complete,
    also samples that are missing."""
    bad = [f"{k[0]}{{user={k[1]}}} {v} (reply: {expected.get(k)})"
           for k, v in stats.items() if expected.get(k) != v]
    if complete:
        bad += [f"missing {k[0]}{{user={k[1]}}}" for k in expected if k not in stats]
    return bad


def stats_part(body):
    """The reply from the first dovecot family on: custom_process_* sort before it."""
    at = body.find(b"# HELP dovecot_")
    return body[at:] if at >= 0 else body


def without_process(samples):
    return {k: v for k, v in samples.items() if not k[0].startswith("custom_process_")}


def count_lines(text, needle):
    return sum(1 for line in text.splitlines() if needle in line)


def in_order(text, needles):
    """True when each needle occurs on a later line than the one before."""
    lines = text.splitlines()
    at = 0
    for n in needles:
        while at < len(lines) and n not in lines[at]:
            at += 1
        if at == len(lines):
            return False
        at += 1
    return True


# ---------------------------------------------------------------- checks

def check_load(mg, peer):
    peer.users(LOAD_USERS)
    expected = stats_peer.expected_samples(LOAD_USERS)
    status, body = get(mg.port, "/metrics")
    if status != 200:
        report("FAIL", "load_reference", f"first scrape answered {status}")
        return
    ref_samples = parse_samples(body)
    stats, up = stats_view(ref_samples)
    bad = stats_problems(stats, expected, complete=True)
    process = {k[0] for k in ref_samples if k[0].startswith("custom_process_")}
    if up != "1" or bad or len(process) != 6:
        report("FAIL", "load_reference", f"dovecot_up {up}, {len(process)} process metrics, "
               f"{len(bad)} wrong samples: {bad[:3]}")
        return
    report("PASS", "load_reference")
    ref_set = without_process(ref_samples)
    ref_digest = hashlib.sha256(stats_part(body)).hexdigest()
    del body, ref_samples, stats

    time.sleep(1)
    idle_fds, idle_rss = mg.fds(), mg.status_kib("VmRSS")
    failed_before = count_lines(mg.read(mg.stderr), "Failed to scrape socket")

    lock = threading.Lock()
    errors, mismatches, counts = [], [], [0] * LOAD_SCRAPERS
    stop_at = time.monotonic() + LOAD_SECONDS

    def scraper(i):
        # Half of them ask for gzip, as Prometheus does, so compression runs concurrently too.
        headers = {"Accept-Encoding": "gzip"} if i % 2 else {}
        conn = http.client.HTTPConnection("127.0.0.1", mg.port, timeout=60)
        try:
            while time.monotonic() < stop_at:
                try:
                    status, body = get(mg.port, "/metrics", headers=headers, conn=conn)
                except REPLY_ERRORS as e:
                    with lock:
                        errors.append(f"scraper {i}: {type(e).__name__}: {e}")
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", mg.port, timeout=60)
                    continue
                counts[i] += 1
                if status != 200:
                    with lock:
                        errors.append(f"scraper {i}: status {status}: {body[:200]!r}")
                    continue
                if hashlib.sha256(stats_part(body)).hexdigest() == ref_digest:
                    continue
                # Bytes differ: only a different sample set is a fault.
                try:
                    diff = set(without_process(parse_samples(body)).items()) ^ set(ref_set.items())
                except ValueError as e:
                    diff = {str(e)}
                if diff:
                    with lock:
                        mismatches.append(f"scraper {i}: {len(diff)} samples differ, e.g. {sorted(diff)[:2]}")
        finally:
            conn.close()

    threads = [threading.Thread(target=scraper, args=(i,)) for i in range(LOAD_SCRAPERS)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(LOAD_SECONDS + 120)
    took = time.monotonic() - started
    peak_rss = mg.status_kib("VmHWM")
    failed_after = count_lines(mg.read(mg.stderr), "Failed to scrape socket")
    note(f"{sum(counts)} scrapes of {LOAD_USERS} users by {LOAD_SCRAPERS} scrapers in {took:.1f} s; "
         f"per scraper {min(counts)} to {max(counts)}")

    if any(t.is_alive() for t in threads):
        report("FAIL", "load_concurrent_scrapes", "a scraper did not finish")
    elif errors or mismatches:
        report("FAIL", "load_concurrent_scrapes",
               f"{len(errors)} errors, {len(mismatches)} differing replies: {(errors + mismatches)[:3]}")
    elif min(counts) == 0:
        report("FAIL", "load_concurrent_scrapes", f"a scraper got no reply: {counts}")
    elif failed_after != failed_before:
        report("FAIL", "load_concurrent_scrapes", f"{failed_after - failed_before} failed exchanges on stderr")
    else:
        report("PASS", "load_concurrent_scrapes")

    fds = mg.wait_fds(idle_fds)
    # Freed memory may be kept by the allocator for a while; a leak of even a
    # small part of a scrape would grow far beyond this over hundreds of scrapes.
    rss_limit = idle_rss + max(8192, idle_rss // 2)
    rss = mg.status_kib("VmRSS")
    for _ in range(30):
        if rss <= rss_limit:
            break
        time.sleep(0.1)
        rss = mg.status_kib("VmRSS")
    note(f"idle: {idle_fds} fds, RSS {idle_rss} KiB; after: {fds} fds, RSS {rss} KiB; peak RSS {peak_rss} KiB")
    if fds != idle_fds:
        report("FAIL", "load_back_to_idle", f"{fds} open descriptors, {idle_fds} when idle")
    elif rss > rss_limit:
        report("FAIL", "load_back_to_idle", f"RSS {rss} KiB, {idle_rss} KiB when idle (limit {rss_limit})")
    else:
        report("PASS", "load_back_to_idle")


def check_slow_clients(mg, peer):
    name = "slow_clients"
    peer.users(3)
    idle_fds = mg.fds()
    request = b"GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    clients = []
    try:
        for _ in range(SLOW_CLIENTS):
            s = socket.create_connection(("127.0.0.1", mg.port), timeout=5)
            s.setblocking(False)
            clients.append(s)
        # Two rounds of one byte each: every connection is now inside its headers.
        for sent in range(2):
            for s in clients:
                s.send(request[sent:sent + 1])
            time.sleep(1)
        held = mg.fds() - idle_fds
        t0 = time.monotonic()
        hs, hbody = get(mg.port, "/healthz", timeout=10)
        t_health = time.monotonic() - t0
        t0 = time.monotonic()
        ms, mbody = get(mg.port, "/metrics", timeout=10)
        t_metrics = time.monotonic() - t0
        # One more byte: the slow clients are still being served, not dropped.
        alive = 0
        for s in clients:
            try:
                s.send(request[2:3])
                alive += 1
            except OSError:
                pass
    except REPLY_ERRORS as e:
        report("FAIL", name, f"{type(e).__name__}: {e}")
        return
    finally:
        for s in clients:
            s.close()
    note(f"{held} connections held; /healthz in {t_health * 1000:.0f} ms, /metrics in {t_metrics * 1000:.0f} ms")
    up = b'dovecot_up{scope="user"} 1' in mbody
    if held < SLOW_CLIENTS or alive != SLOW_CLIENTS:
        report("FAIL", name, f"only {held} connections held by mailgauge, {alive} still open")
    elif hs != 200 or b'"status":"ok"' not in hbody or t_health > PROMPT_S:
        report("FAIL", name, f"/healthz answered {hs} after {t_health:.2f} s")
    elif ms != 200 or not up or t_metrics > PROMPT_S:
        report("FAIL", name, f"/metrics answered {ms} (dovecot_up 1: {up}) after {t_metrics:.2f} s")
    elif mg.wait_fds(idle_fds) != idle_fds:
        report("FAIL", name, f"{mg.fds()} descriptors after the clients left, {idle_fds} before")
    else:
        report("PASS", name)


def scrape_in_background(mg):
    """Starts a scrape on a thread; returns a function that waits for (status, body)."""
    result = {}

    def run():
        try:
            result["r"] = get(mg.port, "/metrics", timeout=20)
        except REPLY_ERRORS as e:
            result["r"] = (None, f"{type(e).__name__}: {e}".encode())

    t = threading.Thread(target=run, daemon=True)
    t.start()

    def wait(timeout=20):
        t.join(timeout)
        return result.get("r", (None, b"no reply in time"))
    return wait


def check_peer_faults(mg, peer_box):
    data = stats_peer.reply(FAULT_USERS)
    expected = stats_peer.expected_samples(FAULT_USERS)
    cut_user = 20
    row_at = data.index(stats_peer.user_name(cut_user).encode())
    row_len = len(stats_peer.row(cut_user))
    mid_row = row_at + row_len // 2       # inside a field in the middle of the row
    last_value = row_at + row_len - 4     # "100020\n" cut to "100"

    def failure_lines():
        return [ln for ln in mg.read(mg.stderr).splitlines() if "Failed to scrape socket" in ln]

    def judge(name, status, body, seen):
        if status != 200:
            report("FAIL", name, f"scrape answered {status}: {body[:200]!r}")
            return
        stats, up = stats_view(parse_samples(body))
        bad = stats_problems(stats, expected, complete=False)
        cut = [k for k in stats if k[1] == stats_peer.user_name(cut_user)]
        new = failure_lines()[seen:]
        note(f"{name}: dovecot_up {up}, {len(stats)} samples; {new[-1] if new else 'no failure on stderr'}")
        if up != "0":
            report("FAIL", name, f"dovecot_up is {up}, want 0" +
                   (f"; cut row exposed: {bad[:2]}" if bad else ""))
        elif bad or cut:
            report("FAIL", name, f"cut values exposed: {(bad or cut)[:3]}")
        else:
            report("PASS", name)

    peer = peer_box[0]
    peer.users(FAULT_USERS)

    # Killed while its reply is half sent, then started again.
    peer.cmd(f"cut {mid_row} stall")
    seen = len(failure_lines())
    wait = scrape_in_background(mg)
    if peer.wait_sent() is None:
        report("FAIL", "peer_restart_mid_scrape", "the scrape never reached the peer")
    else:
        peer.kill()
        peer_box[0] = peer = start_peer()
        peer.users(FAULT_USERS)
        status, body = wait()
        judge("peer_restart_mid_scrape", status, body, seen)
        status, body = get(mg.port, "/metrics")
        stats, up = stats_view(parse_samples(body)) if status == 200 else ({}, None)
        bad = stats_problems(stats, expected, complete=True)
        if up != "1" or bad:
            report("FAIL", "peer_restarted_serves", f"status {status}, dovecot_up {up}, {bad[:3]}")
        else:
            report("PASS", "peer_restarted_serves")

    cases = [
        ("peer_close_mid_field", f"cut {mid_row} close"),
        ("peer_close_in_last_value", f"cut {last_value} close"),
        # Held until the exchange's 5-second deadline.
        ("peer_cut_line_then_stall", f"cut {last_value} stall"),
    ]
    for name, cmd in cases:
        peer.cmd(cmd)
        seen = len(failure_lines())
        status, body = get(mg.port, "/metrics", timeout=20)
        judge(name, status, body, seen)
    peer.users(FAULT_USERS)


def check_sigterm_during_scrape(mg, peer):
    name = "sigterm_during_slow_scrape"
    peer.cmd("cut 0 stall")  # accepts the request and never answers
    wait = scrape_in_background(mg)
    if peer.wait_sent() is None:
        report("FAIL", name, "the scrape never reached the peer")
        return
    time.sleep(0.3)
    t0 = time.monotonic()
    mg.proc.send_signal(signal.SIGTERM)
    try:
        code = mg.proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        report("FAIL", name, "still running 10 s after SIGTERM")
        return
    took = time.monotonic() - t0
    wait(5)
    note(f"exit status {code} {took:.2f} s after SIGTERM")
    log, out, err = mg.read(mg.log), mg.read(mg.stdout), mg.read(mg.stderr)
    lines = ["service received signal: terminated", "Stopping Server", "Shutting down server...",
             "Server shutdown timed out", "Exit exporter server completed"]
    if code != 0:
        report("FAIL", name, f"exit status {code}; stderr: {mg.read(mg.stderr)[-300:]!r}")
    elif took > STOP_S:
        report("FAIL", name, f"took {took:.2f} s to stop")
    elif not in_order(log, lines):
        report("FAIL", name, f"log lacks the stop lines in order; its end: {log[-500:]!r}")
    elif not out.endswith("Shutting down server..."):
        report("FAIL", name, f"stdout ends with {out[-60:]!r}")
    elif "Failed to scrape socket: read unix @->" + SOCKET + ": operation was canceled" not in err:
        # The stop wakes the waiting exchange, which ends before the process does.
        report("FAIL", name, f"the waiting scrape was not woken and ended; stderr: {err[-300:]!r}")
    elif "Exit exporter server completed" not in log.rstrip("\n").rsplit("\n", 1)[-1]:
        report("FAIL", name, f"the last log line is not the exit line: {log[-300:]!r}")
    else:
        report("PASS", name)


def check_rate_limit(tmp, peer):
    name = "ratelimit_burst"
    peer.users(3)
    mg = Mailgauge(os.path.join(tmp, "ratelimit"), args=[
        "--use_ratelimit", "--rate_limit_size", str(BUCKET), "--rate_limit_interval", "1h"])
    if not mg.wait_listening():
        report("FAIL", name, f"mailgauge did not answer: {mg.read(mg.stderr)[-300:]!r}")
        return
    gate = threading.Barrier(TAKERS)
    results = [None] * TAKERS

    def taker(i):
        conn = http.client.HTTPConnection("127.0.0.1", mg.port, timeout=30)
        try:
            conn.connect()
            gate.wait(timeout=30)
            results[i] = get(mg.port, "/metrics", conn=conn)
        except REPLY_ERRORS + (threading.BrokenBarrierError,) as e:
            results[i] = (None, f"{type(e).__name__}: {e}".encode())
        finally:
            conn.close()

    threads = [threading.Thread(target=taker, args=(i,)) for i in range(TAKERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    passed = sum(1 for r in results if r and r[0] == 200)
    limited = sum(1 for r in results if r and r[0] == 429 and r[1] == b"rate limited")
    others = [r for r in results if not r or (r[0] != 200 and not (r[0] == 429 and r[1] == b"rate limited"))]
    after = get(mg.port, "/metrics")[0]
    note(f"{TAKERS} concurrent scrapes, bucket {BUCKET}: {passed} passed, {limited} limited; next scrape {after}")
    if passed != BUCKET or limited != TAKERS - BUCKET or others:
        report("FAIL", name, f"{passed} passed, {limited} limited, other replies: {others[:3]}")
    elif after != 429:
        report("FAIL", name, f"a scrape after the burst answered {after}, want 429")
    else:
        report("PASS", name)
    mg.proc.terminate()
    mg.proc.wait(timeout=10)


def check_full_log_fs(tmp, peer):
    name = "log_full_filesystem"
    peer.users(3)
    logfs = os.path.join(tmp, "logfs")
    os.makedirs(logfs)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", logfs], check=True)
    try:
        filler = os.path.join(logfs, "filler")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            for _ in range(1000):
                os.write(fd, b"x" * 4096)
        except OSError:
            pass
        finally:
            os.close(fd)

        mg = Mailgauge(os.path.join(tmp, "fullfs"), log_path=os.path.join(logfs, "mailgauge.log"))
        if not mg.wait_listening():
            report("FAIL", name, f"mailgauge did not answer: {mg.read(mg.stderr)[-300:]!r}")
            return
        notice = re.compile(r"^Failed to write to log, write .*: no space left on device$", re.M)
        full_notices = len(notice.findall(mg.read(mg.stderr)))
        status = get(mg.port, "/metrics")[0]
        os.unlink(filler)
        mg.proc.send_signal(signal.SIGTERM)
        code = mg.proc.wait(timeout=10)
        log = mg.read(mg.log) if os.path.exists(mg.log) else ""
        later_notices = len(notice.findall(mg.read(mg.stderr))) - full_notices
        note(f"{full_notices} notices while full; scrape {status}; exit {code}; "
             f"{len(log.splitlines())} lines in the log after space returned")
        stop = ["Stopping Server", "Shutting down server...", "Server gracefully stopped",
                "Exit exporter server completed"]
        if full_notices == 0:
            report("FAIL", name, f"no notice on stderr while full: {mg.read(mg.stderr)[-300:]!r}")
        elif status != 200 or code != 0:
            report("FAIL", name, f"scrape answered {status}, exit status {code}")
        elif later_notices or not in_order(log, stop):
            report("FAIL", name, f"{later_notices} notices after space returned; log: {log[-400:]!r}")
        elif "Server is running on" in log:
            report("FAIL", name, "a line written while the disk was full reached the log")
        else:
            report("PASS", name)
    finally:
        subprocess.run(["umount", "-l", logfs], check=False)


# ---------------------------------------------------------------- main

def run(tmp):
    run_dir = os.path.join(tmp, "run")
    os.makedirs(run_dir)
    subprocess.run(["mount", "--bind", run_dir, SOCKET_DIR], check=True)
    peer_box = [start_peer()]

    mg = Mailgauge(os.path.join(tmp, "main"))
    if not mg.wait_listening():
        report("FAIL", "setup", f"mailgauge did not answer: {mg.read(mg.stderr)[-300:]!r}")
        return
    checks = [
        ("load", lambda: check_load(mg, peer_box[0])),
        ("slow_clients", lambda: check_slow_clients(mg, peer_box[0])),
        ("peer_faults", lambda: check_peer_faults(mg, peer_box)),
        ("sigterm", lambda: check_sigterm_during_scrape(mg, peer_box[0])),
        ("ratelimit", lambda: check_rate_limit(tmp, peer_box[0])),
        ("log_full_filesystem", lambda: check_full_log_fs(tmp, peer_box[0])),
    ]
    for name, check in checks:
        try:
            check()
        except Exception as e:  # a broken step is a failure with a reason, and the others still run
            report("FAIL", name, f"{type(e).__name__}: {e}")
        if mg.proc.poll() not in (None, 0):
            report("FAIL", "no_crash", f"mailgauge ended with status {mg.proc.returncode}; "
                   f"stderr: {mg.read(mg.stderr)[-300:]!r}")
            return


def main():
    if not os.access(BIN, os.X_OK):
        report("FAIL", "setup", f"no mailgauge binary at {BIN} (set MAILGAUGE_BIN)")
        return 1
    if os.environ.get("MAILGAUGE_E2E_IN_NS") != "1":
        if os.geteuid() != 0 or subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                                               stderr=subprocess.DEVNULL).returncode != 0:
            report("SKIP", "load_fault", "needs root and private mount namespaces (unshare --mount)")
            return 0
        # The mount point must exist before the namespace can cover it.
        os.makedirs(SOCKET_DIR, exist_ok=True)
        env = dict(os.environ, MAILGAUGE_E2E_IN_NS="1")
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private",
                               sys.executable, os.path.abspath(__file__)], env)

    # A stop from the runner ends the test through the finally below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="mailgauge-load-")
    try:
        run(tmp)
    except Exception as e:  # a broken harness is a failure, not a traceback without a verdict
        report("FAIL", "harness", f"{type(e).__name__}: {e}")
    finally:
        stop_all()
        subprocess.run(["umount", "-l", SOCKET_DIR], check=False)
        shutil.rmtree(tmp, ignore_errors=True)
        note(f"load_fault took {time.monotonic() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
