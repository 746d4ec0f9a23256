#!/usr/bin/env python3
"""Clients and neighbours that misbehave, against the built binary on 127.0.0.1.

  python3 tests/e2e/client_faults_test.py

Runs in a private mount namespace whose /var/run/dovecot holds the scriptable
statistics peer (mg_stats_peer, driven by stats_peer.py), with the process
and HTTP helpers of load_fault_test.py. Checks:

  - ten clients that ask for a 10,000-user scrape and never read it: scrapes
    from a fresh client are still answered completely within 2 s, and once
    the write deadline drops the stalled clients, descriptors return to their
    idle count;
  - under a descriptor limit of 256, a thousand connections that send nothing
    or one header byte per second: a scrape is still answered within 2 s, and
    descriptors return to their idle count once they leave;
  - SIGTERM 0, 1, 5, 20 and 100 ms after the port first accepts, on a busy
    machine: exit status 0 and the stop lines, every time;
  - standard error a pipe whose reader has exited: scrapes are still answered
    and the process keeps running;
  - standard output and error one full pipe that is never read: scrapes are
    still answered, the lines dropped are counted on the pipe once it takes
    lines again, and SIGTERM ends the process at once;
  - started with standard descriptors closed (>&- 2>&-, 0<&- 2>&-, 0<&- 1>&-,
    2>&-): the process keeps serving until SIGTERM, then stops cleanly;
  - a statistics peer that accepts and never answers, twenty concurrent
    scrapes: each gets dovecot_up 0 within the exchange deadline plus a margin.

Prints "PASS name", "FAIL name: why" or "SKIP name: why" per check and exits 1
on any failure. MAILGAUGE_BIN names the binary (default build/mailgauge);
MAILGAUGE_E2E_ONLY=WORD runs only the checks whose name holds WORD
(stalled_readers, idle_clients, sigterm_at_startup, stderr_reader_gone,
stderr_never_read, closed_descriptors, stalled_peer).
"""

import http.client
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

E2E_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, E2E_DIR)
sys.dont_write_bytecode = True
import load_fault_test as lf  # noqa: E402
import stats_peer  # noqa: E402

report, note = lf.report, lf.note

# The configuration that shortens the write deadline, so that the stalled
# readers are dropped within the test.
WRITE_DEADLINE_S = 6
WRITE_DEADLINE_YAML = f"http:\n  write_timeout: {WRITE_DEADLINE_S}s\n"

STALL_USERS = 10000
STALLED_READERS = 10
IDLE_CLIENTS = 1000
FD_LIMIT = 256
# The bound the scrapes must meet, with room for a loaded 2-core machine.
ANSWER_S = 2.0
SIGTERM_DELAYS_MS = (0, 1, 5, 20, 100)
SIGTERM_RUNS = 25
BUSY_LOOPS = 3
# The exchange deadline is 5 s; a scrape that waited for another's exchange
# would take 10 s or more.
STALLED_PEER_SCRAPES = 20
STALLED_PEER_LIMIT_S = 6.5

STOP_LINES = ["service received signal: terminated", "Stopping Server", "Shutting down server...",
              "Server gracefully stopped", "Exit exporter server completed"]


class Instance(lf.Mailgauge):
    """mailgauge with extra configuration, a command prefix (prlimit) or a
    standard error of the test's choosing."""

    def __init__(self, workdir, extra="", prefix=(), stderr=None, level="info", stdout=None):
        os.makedirs(workdir, exist_ok=True)
        self.dir = workdir
        self.port = lf.free_port()
        self.log = os.path.join(workdir, "mailgauge.log")
        self.stdout = os.path.join(workdir, "stdout")
        self.stderr = os.path.join(workdir, "stderr")
        cfg = os.path.join(workdir, "mailgauge.yaml")
        with open(cfg, "w") as f:
            f.write(f"address: 127.0.0.1\nport: {self.port}\nlog:\n  level: {level}\n"
                    f"  log_path: {self.log}\n{extra}")
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.proc = lf.spawn([*prefix, lf.BIN, "--config", cfg], cwd=workdir,
                                 stdin=subprocess.DEVNULL, stdout=out if stdout is None else stdout,
                                 stderr=err if stderr is None else stderr)
        self.pid = self.proc.pid

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def timed_get(port, path="/metrics", limit=ANSWER_S):
    """(status, body, seconds); status is None when no complete reply came within
    limit seconds, and body then says why."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=limit + 5)
    result = {}

    def run():
        try:
            result["r"] = lf.get(port, path, conn=conn)
        except lf.REPLY_ERRORS as e:
            result["r"] = (None, f"{type(e).__name__}: {e}".encode())

    t0 = time.monotonic()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(limit)
    took = time.monotonic() - t0
    if t.is_alive():
        # Cut the waiting client off, so that it holds no connection afterwards.
        try:
            conn.sock.shutdown(socket.SHUT_RDWR)
        except (OSError, AttributeError):
            pass
        t.join(5)
        conn.close()
        return None, f"no complete reply within {limit:.1f} s".encode(), took
    conn.close()
    status, body = result["r"]
    return status, body, took


def full_scrape_problem(status, body, users):
    """Why a /metrics reply is not a complete one for users users, or None."""
    if status is None:
        return body.decode()
    if status != 200:
        return f"status {status}"
    if b'\ndovecot_up{scope="user"} 1\n' not in body:
        return "dovecot_up is not 1"
    got = body.count(b"\ndovecot_user_")
    want = users * len(stats_peer.COLUMNS)
    if got != want or not body.endswith(b"\n"):
        return f"{got} statistics samples, want {want}"
    return None


# ---------------------------------------------------------------- checks

def check_stalled_readers(tmp, peer):
    peer.users(STALL_USERS)
    mg = Instance(os.path.join(tmp, "stalled"), extra=WRITE_DEADLINE_YAML)
    if not mg.wait_listening():
        report("FAIL", "stalled_readers", f"mailgauge did not answer: {mg.read(mg.stderr)[-300:]!r}")
        return
    problem = full_scrape_problem(*timed_get(mg.port, limit=30)[:2], STALL_USERS)
    if problem:
        report("FAIL", "stalled_readers", f"the first scrape, with no stalled client: {problem}")
        mg.stop()
        return
    time.sleep(0.5)
    idle_fds = mg.fds()

    stalled = []
    try:
        for _ in range(STALLED_READERS):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", mg.port))
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            stalled.append(s)
    except OSError as e:
        for s in stalled:
            s.close()
        report("FAIL", "stalled_readers", f"setting up the stalled clients: {type(e).__name__}: {e}")
        mg.stop()
        return
    try:
        # A stalled client is stuck once the first bytes of its reply are in.
        # A server that serves a fixed number of replies at a time never
        # starts some of them: the fresh scrapes below show that.
        deadline = time.monotonic() + 10
        waiting = stalled
        while waiting and time.monotonic() < deadline:
            time.sleep(0.1)
            waiting = [s for s in stalled if not _has_bytes(s)]
        held = mg.fds() - idle_fds
        results = [timed_get(mg.port) for _ in range(3)]
        note("fresh scrapes with {} stalled readers ({} without a byte of their reply, {} descriptors held): "
             "{}".format(STALLED_READERS, len(waiting), held, ", ".join(f"{r[2]:.2f} s" for r in results)))
        bad = [(i, full_scrape_problem(st, body, STALL_USERS)) for i, (st, body, _) in enumerate(results)]
        bad = [f"scrape {i + 1}: {p}" for i, p in bad if p]
        if bad:
            report("FAIL", "stalled_readers_fresh_scrape",
                   f"with {STALLED_READERS} clients not reading their replies: {'; '.join(bad)}")
        else:
            report("PASS", "stalled_readers_fresh_scrape")

        # The stalled clients stay connected: only the server's write deadline frees them.
        fds = mg.wait_fds(idle_fds, limit_s=WRITE_DEADLINE_S + 6)
        if fds != idle_fds:
            report("FAIL", "stalled_readers_dropped",
                   f"{fds} descriptors {WRITE_DEADLINE_S + 6} s after the stalled clients stopped reading, "
                   f"{idle_fds} when idle (http.write_timeout set to {WRITE_DEADLINE_S}s)")
        else:
            report("PASS", "stalled_readers_dropped")
    finally:
        for s in stalled:
            s.close()
        mg.stop()


def _has_bytes(s):
    try:
        return len(s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)) > 0
    except BlockingIOError:
        return False
    except OSError:
        return True  # reset: the server has given up on it, which counts as having started


def check_idle_clients(tmp, peer):
    name = "idle_clients_low_fd_limit"
    peer.users(3)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < IDLE_CLIENTS + 100:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, IDLE_CLIENTS * 4), hard))
    # Soft and hard alike: a service may raise its soft limit to the hard one.
    mg = Instance(os.path.join(tmp, "idle"), prefix=["prlimit", f"--nofile={FD_LIMIT}:{FD_LIMIT}", "--"])
    if not mg.wait_listening():
        report("FAIL", name, f"mailgauge did not answer: {mg.read(mg.stderr)[-300:]!r}")
        return
    lf.get(mg.port, "/metrics")
    time.sleep(0.3)
    idle_fds = mg.fds()
    request = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    clients = []
    stop = threading.Event()

    def trickle():
        # Every other client sends one byte of its headers per second.
        sent = 0
        while not stop.wait(1.0) and sent < len(request) - 1:
            for s in clients[1::2]:
                try:
                    s.send(request[sent:sent + 1])
                except OSError:
                    pass
            sent += 1

    try:
        for _ in range(IDLE_CLIENTS):
            s = socket.create_connection(("127.0.0.1", mg.port), timeout=5)
            s.setblocking(False)
            clients.append(s)
    except OSError as e:
        for s in clients:
            s.close()
        report("FAIL", name, f"opening {IDLE_CLIENTS} connections: {len(clients)} opened, then "
               f"{type(e).__name__}: {e}")
        mg.stop()
        return
    trickler = threading.Thread(target=trickle, daemon=True)
    trickler.start()
    try:
        time.sleep(1.5)
        held = mg.fds()
        results = [timed_get(mg.port)]
        time.sleep(1)
        results.append(timed_get(mg.port))
        note(f"{IDLE_CLIENTS} idle or trickling connections, {held} descriptors open (limit {FD_LIMIT}); "
             f"scrapes: " + ", ".join(f"{r[2]:.2f} s" for r in results))
        bad = [f"scrape {i + 1}: {full_scrape_problem(st, body, 3)}"
               for i, (st, body, _) in enumerate(results) if full_scrape_problem(st, body, 3)]
        if bad:
            report("FAIL", name, f"with {IDLE_CLIENTS} idle or trickling connections and a descriptor limit "
                   f"of {FD_LIMIT}: {'; '.join(bad)}")
        else:
            report("PASS", name)
    finally:
        stop.set()
        trickler.join(5)
        for s in clients:
            s.close()
    fds = mg.wait_fds(idle_fds, limit_s=10)
    if fds != idle_fds:
        report("FAIL", "idle_clients_left", f"{fds} descriptors 10 s after the idle clients left, "
               f"{idle_fds} before they came")
    else:
        report("PASS", "idle_clients_left")
    mg.stop()


def wait_accepting(port, proc, limit_s=10):
    """Connects as soon as the port accepts; True once it did."""
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline and proc.poll() is None:
        s = socket.socket()
        try:
            s.connect(("127.0.0.1", port))
            return True
        except OSError:
            time.sleep(0.0005)
        finally:
            s.close()
    return False


def stop_at_startup(workdir, delay_ms):
    """Starts mailgauge and sends SIGTERM delay_ms after its port first accepts;
    why the stop was not the clean one, or None."""
    mg = Instance(workdir)
    if not wait_accepting(mg.port, mg.proc):
        mg.stop()
        return f"the port never accepted (status {mg.proc.returncode})"
    time.sleep(delay_ms / 1000)
    mg.proc.send_signal(signal.SIGTERM)
    try:
        code = mg.proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        mg.stop()
        return "still running 10 s after SIGTERM"
    log = mg.read(mg.log) if os.path.exists(mg.log) else ""
    if code != 0:
        return (f"ended by signal {-code}" if code < 0 else f"exit status {code}") + ", want exit status 0"
    if not lf.in_order(log, STOP_LINES):
        return f"log lacks the stop lines in order; its end: {log[-300:]!r}"
    if not mg.read(mg.stdout).endswith("Shutting down server..."):
        return f"stdout ends with {mg.read(mg.stdout)[-60:]!r}"
    return None


def check_sigterm_at_startup(tmp):
    # Busy loops that end on their own after a minute, and with the test.
    spin = "import time\nend = time.monotonic() + 60\nwhile time.monotonic() < end: pass"
    busy = [lf.spawn([sys.executable, "-c", spin]) for _ in range(BUSY_LOOPS)]
    try:
        for delay_ms in SIGTERM_DELAYS_MS:
            name = f"sigterm_{delay_ms}ms_after_port_opens"
            runs_by_problem = {}
            t0 = time.monotonic()
            for run in range(1, SIGTERM_RUNS + 1):
                problem = stop_at_startup(os.path.join(tmp, f"sigterm-{delay_ms}-{run}"), delay_ms)
                if problem:
                    runs_by_problem.setdefault(problem, []).append(str(run))
            note(f"{delay_ms} ms: {SIGTERM_RUNS} starts and stops in {time.monotonic() - t0:.1f} s")
            if runs_by_problem:
                failed = sum(len(r) for r in runs_by_problem.values())
                report("FAIL", name, f"{failed} of {SIGTERM_RUNS} starts: " + "; ".join(
                    f"{problem} (runs {', '.join(runs)})" for problem, runs in runs_by_problem.items()))
            else:
                report("PASS", name)
    finally:
        for p in busy:
            p.kill()
            p.wait()


def check_stderr_reader_gone(tmp, peer):
    name = "stderr_reader_gone"
    peer.users(3)
    r, w = os.pipe()
    # A log collector on standard error, which then goes away.
    collector = lf.spawn(["cat"], stdin=r, stdout=subprocess.DEVNULL)
    mg = Instance(os.path.join(tmp, "stderr-pipe"), stderr=w, level="debug")
    os.close(r)
    os.close(w)
    try:
        if not mg.wait_listening():
            report("FAIL", name, f"mailgauge did not answer, status {mg.proc.poll()}")
            return
        collector.kill()
        collector.wait()
        results = []
        for _ in range(2):
            try:
                status, body = lf.get(mg.port, "/metrics", timeout=10)
                results.append(full_scrape_problem(status, body, 3))
            except lf.REPLY_ERRORS as e:
                results.append(f"{type(e).__name__}: {e}")
        time.sleep(0.3)
        code = mg.proc.poll()
        if code is not None:
            how = f"ended by signal {-code}" if code < 0 else f"ended with status {code}"
            report("FAIL", name, f"{how} once standard error had no reader; scrapes: {results}")
        elif any(results):
            report("FAIL", name, f"scrapes with standard error broken: {results}")
        else:
            report("PASS", name)
    finally:
        mg.stop()


def fill_pipe(w):
    """Fills the pipe until it takes nothing more, and leaves it blocking as a
    collector's pipe is."""
    os.set_blocking(w, False)
    try:
        while True:
            os.write(w, b"x" * 4096)
    except BlockingIOError:
        pass
    try:
        while True:
            os.write(w, b"x")
    except BlockingIOError:
        pass
    os.set_blocking(w, True)


def drain_pipe(r):
    os.set_blocking(r, False)
    out = b""
    try:
        while True:
            chunk = os.read(r, 65536)
            if not chunk:
                break
            out += chunk
    except BlockingIOError:
        pass
    return out


def stop_within(mg, limit_s):
    """(seconds SIGTERM took, why the stop was not the clean one or None)."""
    t0 = time.monotonic()
    mg.proc.send_signal(signal.SIGTERM)
    try:
        code = mg.proc.wait(timeout=limit_s)
    except subprocess.TimeoutExpired:
        return limit_s, f"still running {limit_s} s after SIGTERM"
    took = time.monotonic() - t0
    if code != 0:
        return took, (f"ended by signal {-code}" if code < 0 else f"exit status {code}") + ", want 0"
    log = mg.read(mg.log) if os.path.exists(mg.log) else ""
    if not lf.in_order(log, STOP_LINES):
        return took, f"log lacks the stop lines in order; its end: {log[-300:]!r}"
    return took, None


STUCK_PIPE_SCRAPES = 200


def check_stderr_never_read(tmp, peer):
    # A log collector that is stuck: standard output and error are one pipe,
    # full from the start and never read.
    name = "stderr_never_read"
    peer.users(3)
    r, w = os.pipe()
    fcntl_setpipe_sz = 1031
    try:
        import fcntl
        fcntl.fcntl(w, fcntl_setpipe_sz, 4096)
    except OSError:
        pass
    fill_pipe(w)
    mg = Instance(os.path.join(tmp, "stderr-stuck"), stderr=w, stdout=w)
    os.close(w)
    try:
        if not mg.wait_listening():
            report("FAIL", name, f"mailgauge did not answer, status {mg.proc.poll()}")
            return
        answered, problem = 0, None
        for _ in range(STUCK_PIPE_SCRAPES):
            status, body, _took = timed_get(mg.port, limit=5)
            problem = full_scrape_problem(status, body, 3)
            if problem:
                break
            answered += 1
        note(f"{answered} of {STUCK_PIPE_SCRAPES} scrapes answered with the pipe full")
        if problem:
            report("FAIL", name, f"scrape {answered + 1} with standard error full: {problem}")
            return
        # Once the collector reads again, the count comes first.
        drain_pipe(r)
        status, body, _took = timed_get(mg.port, limit=5)
        time.sleep(0.2)
        text = drain_pipe(r).decode("utf-8", "replace")
        counted = re.search(r"^lines to standard error dropped while it took no more: (\d+)\n.*scope: user\n",
                            text, re.M)
        fill_pipe_again = os.open(f"/proc/self/fd/{r}", os.O_WRONLY)
        fill_pipe(fill_pipe_again)
        os.close(fill_pipe_again)
        took, why = stop_within(mg, 5)
        note(f"SIGTERM with the pipe full took {took:.2f} s")
        if status != 200:
            report("FAIL", name, f"scrape once the pipe was read again: status {status}")
        elif not counted or int(counted.group(1)) < STUCK_PIPE_SCRAPES:
            report("FAIL", name, f"no count of at least {STUCK_PIPE_SCRAPES} dropped lines: {text[:200]!r}")
        elif why:
            report("FAIL", name, why)
        else:
            report("PASS", name)
    finally:
        mg.stop()
        os.close(r)


CLOSINGS = [">&- 2>&-", "0<&- 2>&-", "0<&- 1>&-", "2>&-"]


def check_closed_descriptors(tmp, peer):
    peer.users(3)
    for closing in CLOSINGS:
        name = "closed_descriptors " + closing.replace(" ", "_")
        prefix = ("bash", "-c", f'exec "$@" {closing}', "mailgauge")
        mg = Instance(os.path.join(tmp, "closed-" + str(CLOSINGS.index(closing))), prefix=prefix)
        try:
            t0 = time.monotonic()
            if not mg.wait_listening():
                report("FAIL", name, f"ended after {time.monotonic() - t0:.2f} s with status {mg.proc.poll()}: "
                       f"{mg.read(mg.log)[-300:]!r}")
                continue
            problems = []
            for _ in range(5):
                status, body, _took = timed_get(mg.port, limit=5)
                problem = full_scrape_problem(status, body, 3)
                if problem:
                    problems.append(problem)
            time.sleep(0.5)
            if mg.proc.poll() is not None:
                report("FAIL", name, f"ended by itself after {time.monotonic() - t0:.2f} s, "
                       f"status {mg.proc.returncode}; scrapes: {problems}")
                continue
            took, why = stop_within(mg, 5)
            if problems:
                report("FAIL", name, f"scrapes: {problems[:2]}")
            elif why:
                report("FAIL", name, why)
            else:
                report("PASS", name)
        finally:
            mg.stop()


def check_stalled_peer(tmp, peer):
    name = "stalled_peer_concurrent_scrapes"
    peer.cmd("cut 0 stall")  # accepts the request and never answers
    mg = Instance(os.path.join(tmp, "stalled-peer"))
    try:
        if not mg.wait_listening():
            report("FAIL", name, f"mailgauge did not answer: {mg.read(mg.stderr)[-300:]!r}")
            return
        gate = threading.Barrier(STALLED_PEER_SCRAPES)
        results = [None] * STALLED_PEER_SCRAPES

        def scrape(i):
            try:
                gate.wait(timeout=10)
                t0 = time.monotonic()
                status, body = lf.get(mg.port, "/metrics", timeout=30)
                results[i] = (status, body, time.monotonic() - t0)
            except lf.REPLY_ERRORS + (threading.BrokenBarrierError,) as e:
                results[i] = (None, f"{type(e).__name__}: {e}".encode(), 0)

        threads = [threading.Thread(target=scrape, args=(i,)) for i in range(STALLED_PEER_SCRAPES)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        times = sorted(r[2] for r in results if r)
        note(f"{STALLED_PEER_SCRAPES} scrapes with a silent peer took " + ", ".join(f"{t:.1f}" for t in times) + " s")
        late = [f"{t:.1f} s" for t in times if t > STALLED_PEER_LIMIT_S]
        wrong = [r[1][:100] if r[0] is None else f"status {r[0]}" for r in results
                 if not r or r[0] != 200 or b'\ndovecot_up{scope="user"} 0\n' not in r[1]]
        if late:
            report("FAIL", name, f"{len(late)} of {STALLED_PEER_SCRAPES} scrapes answered after "
                   f"{STALLED_PEER_LIMIT_S} s: {', '.join(late)}")
        elif wrong:
            report("FAIL", name, f"{len(wrong)} scrapes without dovecot_up 0: {wrong[:3]}")
        else:
            report("PASS", name)
    finally:
        mg.stop()
        peer.users(3)


# ---------------------------------------------------------------- main

def run(tmp):
    run_dir = os.path.join(tmp, "run")
    os.makedirs(run_dir)
    subprocess.run(["mount", "--bind", run_dir, lf.SOCKET_DIR], check=True)
    peer = lf.start_peer()
    checks = [
        ("stalled_readers", lambda: check_stalled_readers(tmp, peer)),
        ("idle_clients", lambda: check_idle_clients(tmp, peer)),
        ("sigterm_at_startup", lambda: check_sigterm_at_startup(tmp)),
        ("stderr_reader_gone", lambda: check_stderr_reader_gone(tmp, peer)),
        ("stderr_never_read", lambda: check_stderr_never_read(tmp, peer)),
        ("closed_descriptors", lambda: check_closed_descriptors(tmp, peer)),
        ("stalled_peer", lambda: check_stalled_peer(tmp, peer)),
    ]
    only = os.environ.get("MAILGAUGE_E2E_ONLY", "")
    for name, check in checks:
        if only and only not in name:
            continue
        try:
            check()
        except Exception as e:  # a broken step is a failure with a reason, and the others still run
            report("FAIL", name, f"{type(e).__name__}: {e}")


def main():
    if not os.access(lf.BIN, os.X_OK):
        report("FAIL", "setup", f"no mailgauge binary at {lf.BIN} (set MAILGAUGE_BIN)")
        return 1
    if os.environ.get("MAILGAUGE_E2E_IN_NS") != "1":
        if os.geteuid() != 0 or subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                                               stderr=subprocess.DEVNULL).returncode != 0:
            report("SKIP", "client_faults", "needs root and private mount namespaces (unshare --mount)")
            return 0
        os.makedirs(lf.SOCKET_DIR, exist_ok=True)
        env = dict(os.environ, MAILGAUGE_E2E_IN_NS="1")
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private",
                               sys.executable, os.path.abspath(__file__)], env)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    started = time.monotonic()
    tmp = tempfile.mkdtemp(prefix="mailgauge-clients-")
    try:
        run(tmp)
    except Exception as e:
        report("FAIL", "harness", f"{type(e).__name__}: {e}")
    finally:
        lf.stop_all()
        subprocess.run(["umount", "-l", lf.SOCKET_DIR], check=False)
        shutil.rmtree(tmp, ignore_errors=True)
        note(f"client_faults took {time.monotonic() - started:.0f} s")
    return 1 if lf.failures else 0


if __name__ == "__main__":
    sys.exit(main())
