#!/usr/bin/env python3
"""A real Prometheus scraping two mailgauge builds side by side.

    python3 bench/prom_scrape.py --build build-bench --before OLD_BIN --after NEW_BIN
        [--users 50000] [--minutes 5] [--interval 10]

Starts the fake statistics peer (mg_stats_peer from --build) on a socket in a
temporary folder and the two binaries against it on loopback; then, for each
binary in turn, Debian's prometheus scraping it alone every --interval seconds
for --minutes (gzip, as Prometheus asks by default): a million series per
scrape is heavy work for Prometheus too, and two targets at once on a small
machine measure mostly its own backlog. Each job's scrape_duration_seconds
(median, mean, min and max over its run) is read back from Prometheus. Nothing
outside the temporary folder is touched; every process is stopped by its own id.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import sys
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
sys.dont_write_bytecode = True
from free_port import free_port  # noqa: E402


def wait_port(port, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on port {port}")


def query(port, expr):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    with urllib.request.urlopen(url, timeout=30) as r:
        data = json.load(r)
    return {s["metric"].get("job", ""): float(s["value"][1]) for s in data["data"]["result"]}


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="a tree with tests/peer/mg_stats_peer")
    p.add_argument("--before", required=True, help="the mailgauge binary before the change")
    p.add_argument("--after", required=True, help="the mailgauge binary after the change")
    p.add_argument("--users", type=int, default=50000)
    p.add_argument("--columns", type=int, default=23)
    p.add_argument("--minutes", type=float, default=5)
    p.add_argument("--interval", type=int, default=10, help="scrape interval in seconds")
    a = p.parse_args()

    work = tempfile.mkdtemp(prefix="mailgauge-prom.")
    procs = []
    log = open(os.path.join(work, "processes.log"), "w")

    def start(args):
        proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        procs.append(proc)
        return proc

    try:
        sock = os.path.join(work, "stats")
        start([os.path.join(a.build, "tests", "peer", "mg_stats_peer"), sock, "--users", str(a.users), "--columns",
               str(a.columns)])
        deadline = time.monotonic() + 60
        while not os.path.exists(sock) and time.monotonic() < deadline:
            time.sleep(0.1)
        targets = {}
        for job, binary in (("before", a.before), ("after", a.after)):
            port = free_port()
            config = os.path.join(work, f"{job}.yaml")
            with open(config, "w") as f:
                f.write(f"address: 127.0.0.1\nport: {port}\nlog:\n  level: info\n  log_path: {work}/{job}.log\n"
                        f"dovecot:\n  socket: {sock}\n")
            start([binary, "--config", config])
            wait_port(port)
            targets[job] = port
        rows = {}
        for job, port in targets.items():
            prom_port = free_port()
            with open(os.path.join(work, f"prometheus-{job}.yml"), "w") as f:
                f.write(f"global:\n  scrape_interval: {a.interval}s\n  scrape_timeout: {a.interval}s\n"
                        f"scrape_configs:\n  - job_name: {job}\n    static_configs:\n"
                        f"      - targets: ['127.0.0.1:{port}']\n")
            prom = start(["prometheus", f"--config.file={work}/prometheus-{job}.yml",
                          f"--storage.tsdb.path={work}/data-{job}", f"--web.listen-address=127.0.0.1:{prom_port}"])
            wait_port(prom_port)
            time.sleep(a.minutes * 60)
            window = f"{int(a.minutes * 60)}s"
            for name, expr in (("median", "quantile_over_time(0.5, scrape_duration_seconds[{w}])"),
                               ("mean", "avg_over_time(scrape_duration_seconds[{w}])"),
                               ("min", "min_over_time(scrape_duration_seconds[{w}])"),
                               ("max", "max_over_time(scrape_duration_seconds[{w}])"),
                               ("scrapes", "count_over_time(scrape_duration_seconds[{w}])"),
                               ("up", "min_over_time(up[{w}])")):
                rows.setdefault(name, {}).update(query(prom_port, expr.format(w=window)))
            prom.terminate()
            prom.wait(timeout=60)
        print(f"Prometheus scrape_duration_seconds, {a.users:,} users x {a.columns} columns, every {a.interval} s "
              f"for {a.minutes:g} min each; load {os.getloadavg()[0]:.1f} at the end")
        print()
        print("| build | scrapes | all up | median s | mean s | min s | max s |")
        print("|---|---:|---|---:|---:|---:|---:|")
        for job, binary in (("before", a.before), ("after", a.after)):
            print(f"| {job} ({binary}) | {rows['scrapes'].get(job, 0):.0f} | {'yes' if rows['up'].get(job) == 1 else 'no'} "
                  f"| {rows['median'].get(job, float('nan')):.3f} | {rows['mean'].get(job, float('nan')):.3f} "
                  f"| {rows['min'].get(job, float('nan')):.3f} | {rows['max'].get(job, float('nan')):.3f} |")
        if rows["median"].get("after"):
            print(f"\nspeed-up of the median: {rows['median']['before'] / rows['median']['after']:.2f}x")
    finally:
        for proc in reversed(procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
