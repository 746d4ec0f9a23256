"""The tests' side of the statistics peer (mg_stats_peer, built from tests/peer/).

Builds the reply the Python tests have the peer serve and the values a scrape
should expose for it (reply(), expected_samples()), so that a test and the
peer agree on both, and drives the peer over its standard input (Peer).

reply(N) is a reply of Dovecot's 29 user columns with values chosen to be
easy to check, not the benchmark's generated reply.
"""

import os
import queue
import subprocess
import tempfile
import threading

E2E_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(E2E_DIR))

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


def binary():
    """The peer program: MAILGAUGE_STATS_PEER, else the one of the build tree."""
    build = os.environ.get("MAILGAUGE_BUILD_DIR") or os.path.join(ROOT, "build")
    return os.environ.get("MAILGAUGE_STATS_PEER") or os.path.join(build, "tests", "peer", "mg_stats_peer")


class Peer:
    """The peer process on socket path, driven over its standard input. spawn
    starts it (subprocess.Popen, or a test's own that stops it at exit)."""

    def __init__(self, path, spawn=subprocess.Popen):
        self.proc = spawn([binary(), path, "--commands"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.replies = queue.Queue()
        self.sent = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        if self._reply(10) != "ready":
            raise RuntimeError(f"the statistics peer {binary()} did not start")
        self.users(3)  # the user scope's reply until a test sets another

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            (self.sent if line.startswith("sent ") else self.replies).put(line)

    def _reply(self, timeout):
        try:
            return self.replies.get(timeout=timeout)
        except queue.Empty:
            return None

    def cmd(self, line):
        """Sends one command ("cut OFFSET close|stall", "reply FILE") and waits for its "ok"."""
        # Events of earlier exchanges must not pass for those of the next one.
        while not self.sent.empty():
            self.sent.get_nowait()
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        got = self._reply(30)
        if got != "ok":
            raise RuntimeError(f"peer answered {got!r} to {line!r}")

    def users(self, n):
        """From now on the user scope answers reply(n), whole."""
        with tempfile.NamedTemporaryFile(prefix="mailgauge-reply.") as f:
            f.write(reply(n))
            f.flush()
            self.cmd(f"reply {f.name}")  # read before the peer says "ok"

    def wait_sent(self, timeout=10):
        """The "sent OFFSET" of a cut exchange, or None after timeout seconds."""
        try:
            return self.sent.get(timeout=timeout)
        except queue.Empty:
            return None

    def kill(self):
        self.proc.kill()
        self.proc.wait()
