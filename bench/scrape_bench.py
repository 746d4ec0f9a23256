#!/usr/bin/env python3
"""The scrape benchmark: the real mailgauge binary against a fake statistics peer.

Run it through bench/run.sh, which builds what it needs and gives this script a
private mount namespace with a temporary folder on /var/run/dovecot. For each
user count U (23 columns) it starts the peer and mailgauge and measures:

  - scrape latency (median and spread) for identity text, gzip text, zstd text
    and identity protobuf delimited, the body size, and mailgauge's CPU time per
    scrape (from /proc/PID/stat);
  - mailgauge's RSS when idle and its peak RSS (VmHWM, reset before each format
    through /proc/PID/clear_refs);
  - each format's floor, interleaved run by run with the scrape it is compared
    to, so that the machine's noise cancels: the I/O floor for identity text and
    protobuf (mg_bench_io_floor: the same reply read from the same socket, the
    same number of body bytes written over loopback HTTP), the compression floor
    for gzip and zstd (mg_bench_compress: the identical text body through the
    same compressor and level in one process), and for gzip also zlib at level
    6, the encoder of earlier releases, as a reference;
  - with --baseline-bin, a second mailgauge (another build, e.g. the previous
    commit's) on the same peer, scraped alternately with this one, for a
    side-by-side line per format;
  - at the largest U, two concurrent scrapes against one, interleaved;
  - at U = 1,000, throughput with concurrent scrapers (wrk).

It prints a table, the three ratios with their targets, and the CPU time per
scrape of each format at the largest U.

With --memory it measures only what a scrape leaves behind: for each case
USERSxCOLUMNS (default 50,000 x 23 and 1,000,000 x 2) the idle RSS at start,
after one scrape, and after each of --rounds rounds of eight scrapes at once
(two each of identity text, gzip text, zstd text and protobuf), and the peak.

With --stalled N it opens N clients that ask for the first memory case's scrape
and never read a byte of it: the RSS each second while they are held, the peak,
and the RSS once the write deadline (--write-timeout, set in mailgauge's
configuration) has dropped them.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
sys.dont_write_bytecode = True
from free_port import free_port  # noqa: E402

PROTO_ACCEPT = "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"
FORMATS = [
    ("identity text", []),
    ("gzip text", ["Accept-Encoding: gzip"]),
    ("zstd text", ["Accept-Encoding: zstd"]),
    ("protobuf delimited", ["Accept: " + PROTO_ACCEPT]),
]
SOCKET = "/var/run/dovecot/stats"
CLK_TCK = os.sysconf("SC_CLK_TCK")

# Targets at the largest user count.
MAX_IO_RATIO = 4
# What gzip adds to an identity scrape's CPU, over the compressor's own time on the same body.
MAX_GZIP_EXTRA_RATIO = 1.3
MAX_BYTES_PER_SAMPLE = 29
MAX_IDLE_RSS_KB = 10 * 1024
# Idle RSS once scrapes are over, whatever their size.
MAX_IDLE_AFTER_KB = 20 * 1024
# Peak RSS with 50 clients that never read a 50,000-user scrape.
MAX_STALLED_PEAK_KB = 400 * 1024


def peer_command(build, sock, *options):
    """The statistics peer of the tests (tests/peer/) on sock with these options."""
    return [os.path.join(build, "tests", "peer", "mg_stats_peer"), sock, *options]


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {key} for pid {pid}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


class Procs:
    """Processes started by the benchmark, stopped by their own ids."""

    def __init__(self):
        self.procs = []

    def start(self, args, log):
        p = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def stop(self, p):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)

    def stop_all(self):
        for p in list(reversed(self.procs)):
            self.stop(p)


def wait_until(check, what, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def connects(family, address):
    try:
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.connect(address)
        return True
    except OSError:
        return False


class Bench:
    def __init__(self, args):
        self.args = args
        self.bin = os.path.join(args.build, "mailgauge")
        self.tools = os.path.join(args.build, "bench")
        self.procs = Procs()
        self.rows = []  # one dict per user count

    def tool(self, name):
        return os.path.join(self.tools, name)

    def client(self, port, headers, runs=1, warmup=0, concurrency=1, save=None):
        cmd = [self.tool("mg_bench_client"), "--port", str(port), "--runs", str(runs), "--warmup", str(warmup),
               "--concurrency", str(concurrency)]
        for h in headers:
            cmd += ["--header", h]
        if save:
            cmd += ["--save", save]
        out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        return [(float(m.group(1)), int(m.group(2))) for m in re.finditer(r"^run \d+ (\S+) (\d+)", out, re.M)]

    def compress_floor(self, body, runs=1):
        out = subprocess.run([self.tool("mg_bench_compress"), body, str(runs)], check=True, capture_output=True,
                             text=True).stdout
        return {m.group(1): float(m.group(2)) for m in re.finditer(r"^(\w+) (\S+) \d+", out, re.M)}

    def start_mailgauge(self, binary, work, name, log):
        port = free_port()
        config = os.path.join(work, f"{name}.yaml")
        with open(config, "w") as f:
            f.write(f"address: 127.0.0.1\nport: {port}\nlog:\n  level: info\n  log_path: {work}/{name}.log\n")
        mg = self.procs.start([binary, "--config", config], log)
        wait_until(lambda: connects(socket.AF_INET, ("127.0.0.1", port)), f"{name} to listen")
        return mg, port

    def start_io_floor(self, body_bytes, log):
        port = free_port()
        p = self.procs.start([self.tool("mg_bench_io_floor"), str(port), SOCKET, str(body_bytes)], log)
        wait_until(lambda: connects(socket.AF_INET, ("127.0.0.1", port)), "the I/O floor server")
        self.client(port, [], runs=1)
        return p, port

    def run_users(self, users):
        a = self.args
        work = os.path.join(a.work, f"u{users}")
        os.makedirs(work, exist_ok=True)
        row = {"users": users, "samples": users * a.columns, "formats": {}}
        log = open(os.path.join(work, "processes.log"), "w")

        peer = self.procs.start(peer_command(a.build, SOCKET, "--users", str(users), "--columns", str(a.columns)), log)
        wait_until(lambda: connects(socket.AF_UNIX, SOCKET), "the fake statistics peer")

        mg, port = self.start_mailgauge(self.bin, work, "mailgauge", log)
        base = None
        if a.baseline_bin:
            base, base_port = self.start_mailgauge(a.baseline_bin, work, "baseline", log)
        time.sleep(0.5)
        pid = mg.pid
        row["idle_kb"] = status_kb(pid, "VmRSS")

        body = os.path.join(work, "body.txt")
        self.client(port, [], runs=1, save=body)  # also the first, cold scrape
        body_bytes = os.path.getsize(body)
        proto_bytes = self.client(port, dict(FORMATS)["protobuf delimited"], runs=1)[0][1]
        io, io_port = self.start_io_floor(body_bytes, log)
        io_proto, io_proto_port = self.start_io_floor(proto_bytes, log)

        runs = a.runs
        floors = {"io": [], "io_proto": [], "gzip": [], "gzip_zlib6": [], "zstd": []}
        peak_kb = 0
        for name, headers in FORMATS:
            self.client(port, headers, runs=1)  # warm-up
            if base:
                self.client(base_port, headers, runs=1)
                base_cpu0 = cpu_seconds(base.pid)
            reset_peak(pid)
            cpu0 = cpu_seconds(pid)
            times, base_times, size = [], [], 0
            for _ in range(runs):
                t, size = self.client(port, headers)[0]
                times.append(t)
                # The floor each format is judged against, in the same breath.
                if name == "identity text":
                    floors["io"].append(self.client(io_port, [])[0][0])
                elif name == "protobuf delimited":
                    floors["io_proto"].append(self.client(io_proto_port, [])[0][0])
                else:
                    c = self.compress_floor(body)
                    if name == "gzip text":
                        floors["gzip"].append(c["gzip"])
                        floors["gzip_zlib6"].append(c["gzip_zlib6"])
                    else:
                        floors["zstd"].append(c["zstd"])
                if base:
                    base_times.append(self.client(base_port, headers)[0][0])
            cpu = (cpu_seconds(pid) - cpu0) / runs
            hwm = status_kb(pid, "VmHWM")
            peak_kb = max(peak_kb, hwm)
            row["formats"][name] = {"times": times, "bytes": size, "cpu": cpu, "hwm_kb": hwm}
            if base:
                row["formats"][name]["base"] = (statistics.median(base_times),
                                                (cpu_seconds(base.pid) - base_cpu0) / runs)
        row["floors"] = {k: statistics.median(v) for k, v in floors.items() if v}
        row["peak_kb"] = peak_kb
        time.sleep(1)
        row["idle_after_kb"] = status_kb(pid, "VmRSS")

        if users == max(a.users):
            # One scrape against two at once, alternating, so both see the same machine.
            for name in ("gzip text", "identity text"):
                headers = dict(FORMATS)[name]
                one, two = [], []
                for _ in range(a.pair_runs):
                    one.append(self.client(port, headers)[0][0])
                    two.append(self.client(port, headers, concurrency=2)[0][0])
                row.setdefault("pairs", {})[name] = (statistics.median(one), statistics.median(two))

        # Throughput only means something where a scrape takes well under wrk's run.
        if users == min(a.users) and users <= 10000 and shutil.which("wrk"):
            row["wrk"] = {}
            for name in ("identity text", "gzip text"):
                cmd = ["wrk", "-t2", f"-c{a.wrk_connections}", f"-d{a.wrk_seconds}s", "--latency"]
                for h in dict(FORMATS)[name]:
                    cmd += ["-H", h]
                out = subprocess.run(cmd + [f"http://127.0.0.1:{port}/metrics"], check=True, capture_output=True,
                                     text=True).stdout
                rps = float(re.search(r"Requests/sec:\s+(\S+)", out).group(1))
                p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)
                row["wrk"][name] = (rps, p50)

        self.procs.stop(io)
        self.procs.stop(io_proto)
        if base:
            self.procs.stop(base)
        self.procs.stop(mg)
        self.procs.stop(peer)
        log.close()
        os.remove(body)
        return row

    def idle_kb(self, pid):
        """RSS once a scrape is over: memory is handed back when the reply ends."""
        time.sleep(1)
        return status_kb(pid, "VmRSS")

    def start_pair(self, name, users, columns, settings=""):
        """The fake peer with users x columns and mailgauge in front of it, with
        settings added to its configuration; returns (log, peer, mailgauge, port)."""
        work = os.path.join(self.args.work, name)
        os.makedirs(work, exist_ok=True)
        log = open(os.path.join(work, "processes.log"), "w")
        peer = self.procs.start(peer_command(self.args.build, SOCKET, "--users", str(users), "--columns", str(columns)),
                                log)
        wait_until(lambda: connects(socket.AF_UNIX, SOCKET), "the fake statistics peer")
        port = free_port()
        config = os.path.join(work, "mailgauge.yaml")
        with open(config, "w") as f:
            f.write(f"address: 127.0.0.1\nport: {port}\n{settings}log:\n  level: info\n  log_path: {work}/mailgauge.log\n")
        mg = self.procs.start([self.bin, "--config", config], log)
        wait_until(lambda: connects(socket.AF_INET, ("127.0.0.1", port)), "mailgauge to listen")
        return log, peer, mg, port

    def memory_case(self, users, columns):
        a = self.args
        log, peer, mg, port = self.start_pair(f"m{users}x{columns}", users, columns)
        row = {"users": users, "columns": columns, "start_kb": self.idle_kb(mg.pid)}
        self.client(port, [])
        row["one_kb"] = self.idle_kb(mg.pid)
        row["rounds_kb"] = []
        for _ in range(a.rounds):
            # Eight at once: two clients of two scrapes for each format.
            cmds = []
            for _, headers in FORMATS:
                cmd = [self.tool("mg_bench_client"), "--port", str(port), "--runs", "1", "--warmup", "0",
                       "--concurrency", "2"]
                for h in headers:
                    cmd += ["--header", h]
                cmds.append(cmd)
            clients = [subprocess.Popen(c, stdout=subprocess.DEVNULL) for c in cmds]
            for c in clients:
                if c.wait() != 0:
                    raise RuntimeError("a scrape client failed")
            row["rounds_kb"].append(self.idle_kb(mg.pid))
        row["peak_kb"] = status_kb(mg.pid, "VmHWM")
        self.procs.stop(mg)
        self.procs.stop(peer)
        log.close()
        return row

    def run_memory(self):
        a = self.args
        rows = []
        try:
            for users, columns in a.memory_cases:
                print(f"... {users} users x {columns} columns", file=sys.stderr, flush=True)
                rows.append(self.memory_case(users, columns))
        finally:
            self.procs.stop_all()
        print(f"mailgauge memory after scrapes: {a.rounds} rounds of eight at once; machine: {machine()}")
        print()
        rounds = " | ".join(f"after round {i + 1}" for i in range(a.rounds))
        print(f"| users x columns | samples | idle RSS MB at start | after one scrape | {rounds} | peak RSS MB |")
        print("|---:|---:|---:|---:|" + "---:|" * a.rounds + "---:|")
        worst = 0
        for r in rows:
            after = [r["one_kb"]] + r["rounds_kb"]
            worst = max([worst] + after)
            cells = " | ".join(f"{kb / 1024:.1f}" for kb in after)
            print(f"| {r['users']:,} x {r['columns']} | {r['users'] * r['columns']:,} | {r['start_kb'] / 1024:.1f} "
                  f"| {cells} | {r['peak_kb'] / 1024:.1f} |")
        print()
        print(f"  largest idle RSS after scrapes: {worst / 1024:.1f} MB (target <= {MAX_IDLE_AFTER_KB / 1024:.0f} MB)  "
              f"{'ok' if worst <= MAX_IDLE_AFTER_KB else 'MISSED'}")

    def run_stalled(self):
        """Clients that ask for the whole exposition and never read a byte of it:
        each may hold only a bounded window of its reply until the write deadline
        drops it, and the memory comes back afterwards."""
        a = self.args
        users, columns = a.memory_cases[0]
        settings = f"http:\n  write_timeout: {a.write_timeout}s\n"
        if a.max_concurrent_scrapes:
            settings += f"  max_concurrent_scrapes: {a.max_concurrent_scrapes}\n"
        if a.max_scrape_memory:
            settings += f"  max_scrape_memory: {a.max_scrape_memory}\n"
        log, peer, mg, port = self.start_pair("stalled", users, columns, settings)
        start_kb = self.idle_kb(mg.pid)
        reset_peak(mg.pid)
        clients = []
        try:
            for _ in range(a.stalled):
                c = socket.create_connection(("127.0.0.1", port))
                # A small receive window, as a stalled client's would soon be.
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                c.sendall(b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n")
                clients.append(c)
            held = []
            peak_threads = 0
            for _ in range(a.write_timeout * 10):
                time.sleep(0.1)
                peak_threads = max(peak_threads, status_kb(mg.pid, "Threads"))
                if len(held) < a.write_timeout and _ % 10 == 9:
                    held.append(status_kb(mg.pid, "VmRSS"))
            peak_kb = status_kb(mg.pid, "VmHWM")
            # What each client was answered, from the first bytes waiting for it.
            answers = {}
            for c in clients:
                try:
                    head = c.recv(12, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                except BlockingIOError:
                    head = b""
                code = head[9:12].decode() if head.startswith(b"HTTP/1.1 ") else "none"
                answers[code] = answers.get(code, 0) + 1
            time.sleep(10)  # past the write deadline of the last reply gathered
            after_kb = status_kb(mg.pid, "VmRSS")
        finally:
            for c in clients:
                c.close()
        self.client(port, [])
        after_scrape_kb = self.idle_kb(mg.pid)
        self.procs.stop(mg)
        self.procs.stop(peer)
        log.close()
        bound = f", max_concurrent_scrapes {a.max_concurrent_scrapes}" if a.max_concurrent_scrapes else ""
        bound += f", max_scrape_memory {a.max_scrape_memory}" if a.max_scrape_memory else ""
        print(f"mailgauge with {a.stalled} clients that never read a {users:,} x {columns} scrape "
              f"(write_timeout {a.write_timeout}s{bound}); machine: {machine()}")
        print("  answers: " + ", ".join(f"{n} x {code}" for code, n in sorted(answers.items()))
              + f"; peak {peak_threads} threads")
        print()
        print("  RSS MB each second: " + " ".join(f"{kb / 1024:.0f}" for kb in held), file=sys.stderr)
        print("| RSS MB at start | while held (median) | peak | after the deadline | after one more scrape |")
        print("|---:|---:|---:|---:|---:|")
        print(f"| {start_kb / 1024:.1f} | {statistics.median(held) / 1024:.1f} | {peak_kb / 1024:.1f} "
              f"| {after_kb / 1024:.1f} | {after_scrape_kb / 1024:.1f} |")
        print()
        print(f"  peak: {peak_kb / 1024:.0f} MB (target < {MAX_STALLED_PEAK_KB / 1024:.0f} MB)  "
              f"{'ok' if peak_kb < MAX_STALLED_PEAK_KB else 'MISSED'}")

    def run(self):
        if self.args.stalled:
            self.run_stalled()
            return
        if self.args.memory:
            self.run_memory()
            return
        try:
            for u in self.args.users:
                print(f"... {u} users", file=sys.stderr, flush=True)
                self.rows.append(self.run_users(u))
        finally:
            self.procs.stop_all()
        self.report()

    # Each format's floor: what any exporter must spend for the same bytes.
    FLOOR_OF = {"identity text": "io", "gzip text": "gzip", "zstd text": "zstd", "protobuf delimited": "io_proto"}
    FLOOR_NAME = {"io": "I/O", "io_proto": "I/O", "gzip": "compressor", "zstd": "compressor"}

    def report(self):
        a = self.args
        print(f"mailgauge scrape benchmark: {a.columns} columns, {a.runs} runs per figure; "
              f"machine: {machine()}")
        print()
        print("| users | format | body bytes | median ms | spread | CPU ms/scrape | floor | floor ms | / floor "
              "| peak RSS MB |")
        print("|---:|---|---:|---:|---:|---:|---|---:|---:|---:|")
        for r in self.rows:
            for name, _ in FORMATS:
                f = r["formats"][name]
                med = statistics.median(f["times"])
                spread = (max(f["times"]) - min(f["times"])) / med * 100
                floor = self.FLOOR_OF[name]
                fl = r["floors"][floor]
                print(f"| {r['users']:,} | {name} | {f['bytes']:,} | {med * 1000:.1f} | ±{spread / 2:.0f}% "
                      f"| {f['cpu'] * 1000:.0f} | {self.FLOOR_NAME[floor]} | {fl * 1000:.1f} | {med / fl:.2f} "
                      f"| {f['hwm_kb'] / 1024:.1f} |")
        print()
        print("| users | samples | idle RSS MB (start / after) | peak RSS growth | zlib-6 gzip ms | gzip / zlib-6 |")
        print("|---:|---:|---:|---:|---:|---:|")
        for r in self.rows:
            growth = (r["peak_kb"] - r["idle_kb"]) * 1024
            z6 = r["floors"]["gzip_zlib6"]
            gz = statistics.median(r["formats"]["gzip text"]["times"])
            print(f"| {r['users']:,} | {r['samples']:,} | {r['idle_kb'] / 1024:.1f} / {r['idle_after_kb'] / 1024:.1f} "
                  f"| {growth / 2**20:.1f} MB ({growth / r['samples']:.1f} B/sample) | {z6 * 1000:.0f} "
                  f"| {gz / z6:.2f} |")
        if a.baseline_bin:
            print()
            print(f"Side by side with {a.baseline_name} ({a.baseline_bin}), scraped alternately:")
            print()
            print("| users | format | median ms (this / base) | CPU ms/scrape (this / base) | CPU this ÷ base |")
            print("|---:|---|---:|---:|---:|")
            for r in self.rows:
                for name, _ in FORMATS:
                    f = r["formats"][name]
                    bt, bc = f["base"]
                    print(f"| {r['users']:,} | {name} | {statistics.median(f['times']) * 1000:.1f} / {bt * 1000:.1f} "
                          f"| {f['cpu'] * 1000:.0f} / {bc * 1000:.0f} | {ratio(f['cpu'], bc):.2f} |")
        for r in self.rows:
            for name, (rps, p50) in r.get("wrk", {}).items():
                print(f"\nthroughput at {r['users']:,} users, {name}: {rps:.1f} scrapes/s "
                      f"(wrk, 2 threads, {a.wrk_connections} connections, {a.wrk_seconds} s; median latency {p50})")
        big = self.rows[-1]
        print()
        print(f"Ratios at {big['users']:,} users ({big['samples']:,} samples):")
        med = {n: statistics.median(f["times"]) for n, f in big["formats"].items()}
        cpu = {n: f["cpu"] for n, f in big["formats"].items()}
        growth = (big["peak_kb"] - big["idle_kb"]) * 1024 / big["samples"]
        idle = max(big["idle_kb"], big["idle_after_kb"])
        checks = [
            ("identity text scrape / I/O floor", med["identity text"] / big["floors"]["io"], MAX_IO_RATIO, ""),
            ("(CPU per gzip text scrape - CPU per identity text scrape) / compressor floor",
             ratio(cpu["gzip text"] - cpu["identity text"], big["floors"]["gzip"]), MAX_GZIP_EXTRA_RATIO, ""),
            ("peak RSS growth per sample (bytes)", growth, MAX_BYTES_PER_SAMPLE,
             f"; idle RSS {idle / 1024:.1f} MB, target <= {MAX_IDLE_RSS_KB / 1024:.0f} MB"),
        ]
        for name, value, target, extra in checks:
            ok = value <= target and (not extra.startswith("; idle") or idle <= MAX_IDLE_RSS_KB)
            print(f"  {name}: {value:.2f} (target <= {target}){extra}  {'ok' if ok else 'MISSED'}")
        # CPU time is what a scrape costs the host; wall time of concurrent scrapes
        # only says how the cores were shared, so it is shown without a target.
        for name, f in big["formats"].items():
            print(f"  CPU time per scrape, {name}: {f['cpu'] * 1000:.0f} ms")
        for name, (one, two) in big.get("pairs", {}).items():
            print(f"  two concurrent / one scrape, {name}: {two / one:.2f} ({one * 1000:.0f} ms vs {two * 1000:.0f} ms)")


def ratio(a, b):
    """a / b; NaN when b is 0 (CPU time is counted in clock ticks)."""
    return a / b if b else float("nan")


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"^model name\s*:\s*(.+)$", f.read(), re.M)
            model = m.group(1) if m else model
    except OSError:
        pass
    load = os.getloadavg()[0]
    return f"{os.cpu_count()} x {model}, load {load:.1f} at start"


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="the Release tree with mailgauge and bench/")
    p.add_argument("--work", required=True, help="a scratch folder")
    p.add_argument("--users", default="1000,10000,50000")
    p.add_argument("--columns", type=int, default=23)
    p.add_argument("--runs", type=int, default=7)
    p.add_argument("--pair-runs", type=int, default=3)
    p.add_argument("--wrk-seconds", type=int, default=5)
    p.add_argument("--wrk-connections", type=int, default=4)
    p.add_argument("--baseline-bin", help="another mailgauge binary to scrape alternately, side by side")
    p.add_argument("--baseline-name", default="baseline", help="what to call it in the report")
    p.add_argument("--memory", action="store_true", help="only the idle RSS after scrapes")
    p.add_argument("--memory-cases", default="50000x23,1000000x2", help="USERSxCOLUMNS,...")
    p.add_argument("--rounds", type=int, default=3, help="rounds of eight scrapes at once (--memory)")
    p.add_argument("--stalled", type=int, default=0,
                   help="instead: this many clients that never read a scrape of the first --memory-cases")
    p.add_argument("--write-timeout", type=int, default=10, help="mailgauge's http.write_timeout (--stalled)")
    p.add_argument("--max-concurrent-scrapes", type=int, default=0,
                   help="mailgauge's http.max_concurrent_scrapes (--stalled); 0 leaves it out")
    p.add_argument("--max-scrape-memory", default="",
                   help="mailgauge's http.max_scrape_memory (--stalled), e.g. 0 for no bound; empty leaves it out")
    a = p.parse_args()
    a.memory_cases = [tuple(int(x) for x in c.split("x")) for c in a.memory_cases.split(",")]
    a.users = sorted(int(u.replace(",", "").replace("_", "")) for u in a.users.split(","))
    Bench(a).run()


if __name__ == "__main__":
    main()
