#!/usr/bin/env python3
"""The two statistics sources side by side: old stats and Dovecot's stats-reader.

Run it through bench/run.sh --stats, which builds what it needs and gives this
script a private mount namespace with a temporary folder on /var/run/dovecot.
For each user count U it starts two fake peers (mg_stats_peer): old stats
answering EXPORT with the columns the newer statistics also give, and a
stats-reader answering DUMP with the shipped user metrics, so both make the
same series for the same number of users; and one mailgauge for each
(dovecot.service: old_stats, and stats on its default socket). Scrapes of the
two (identity text) alternate run by run, so that the machine's noise falls on
both alike. For each it reports the median scrape time, the time per sample,
and mailgauge's idle RSS and peak RSS (VmHWM, reset before each scrape).

Target: the same cost per sample as old stats, within 20 %.
"""

import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from scrape_bench import Procs, connects, free_port, peer_command, reset_peak, status_kb, wait_until  # noqa: E402

RUN = "/var/run/dovecot"
SOURCES = [
    # name, peer options, socket, configuration lines
    ("old_stats", lambda u: ["--users", str(u), "--columns", "matched"], f"{RUN}/stats", ""),
    ("stats", lambda u: ["--stats-reader", "--users", str(u)], f"{RUN}/stats-reader",
     "dovecot:\n  service: stats\n"),
]
MAX_RATIO = 1.20
SERIES = re.compile(rb"^dovecot_user_\w+\{", re.M)


def client(tool, port, runs=1, save=None):
    cmd = [tool, "--port", str(port), "--runs", str(runs), "--warmup", "0"]
    if save:
        cmd += ["--save", save]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return [float(m.group(1)) for m in re.finditer(r"^run \d+ (\S+) \d+", out, re.M)]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--users", default="1000,10000,50000")
    p.add_argument("--runs", type=int, default=7)
    a = p.parse_args()
    tools = os.path.join(a.build, "bench")
    scrape_tool = os.path.join(tools, "mg_bench_client")
    procs = Procs()
    rows = []
    try:
        for users in [int(u) for u in a.users.split(",")]:
            work = os.path.join(a.work, f"stats-u{users}")
            os.makedirs(work, exist_ok=True)
            log = open(os.path.join(work, "processes.log"), "w")
            running = {}
            for name, peer_args, sock, config in SOURCES:
                peer = procs.start(peer_command(a.build, sock, *peer_args(users)), log)
                wait_until(lambda s=sock: connects(socket.AF_UNIX, s), f"the {name} peer")
                port = free_port()
                path = os.path.join(work, f"{name}.yaml")
                with open(path, "w") as f:
                    f.write(f"address: 127.0.0.1\nport: {port}\nlog:\n  level: info\n"
                            f"  log_path: {work}/{name}.log\n{config}")
                mg = procs.start([os.path.join(a.build, "mailgauge"), "--config", path], log)
                wait_until(lambda pt=port: connects(socket.AF_INET, ("127.0.0.1", pt)), f"mailgauge ({name})")
                running[name] = {"peer": peer, "mg": mg, "port": port, "times": [], "peaks": []}
            time.sleep(0.5)
            for name, r in running.items():
                r["idle_kb"] = status_kb(r["mg"].pid, "VmRSS")
                body = os.path.join(work, f"{name}.body")
                client(scrape_tool, r["port"], save=body)  # the first, cold scrape; also a warm-up
                with open(body, "rb") as f:
                    data = f.read()
                r["samples"] = len(SERIES.findall(data))
                r["ok"] = b'dovecot_up{scope="user"} 1' in data
            for _ in range(a.runs):
                for name, r in running.items():
                    reset_peak(r["mg"].pid)
                    r["times"].append(client(scrape_tool, r["port"])[0])
                    r["peaks"].append(status_kb(r["mg"].pid, "VmHWM"))
            for name, r in running.items():
                med = statistics.median(r["times"])
                rows.append({"users": users, "source": name, "samples": r["samples"], "ok": r["ok"],
                             "median": med, "spread": (min(r["times"]), max(r["times"])),
                             "per_sample_us": med / max(r["samples"], 1) * 1e6,
                             "idle_kb": r["idle_kb"], "peak_kb": max(r["peaks"])})
                procs.stop(r["mg"])
                procs.stop(r["peer"])
            log.close()
    finally:
        procs.stop_all()

    print(f"{'users':>7} {'source':>9} {'series':>8} {'median ms':>10} {'min-max ms':>15} "
          f"{'us/sample':>10} {'idle MB':>8} {'peak MB':>8}")
    for r in rows:
        lo, hi = r["spread"]
        flag = "" if r["ok"] else "  (dovecot_up not 1!)"
        print(f"{r['users']:>7} {r['source']:>9} {r['samples']:>8} {r['median'] * 1e3:>10.1f} "
              f"{lo * 1e3:>7.1f}-{hi * 1e3:<7.1f} {r['per_sample_us']:>10.3f} {r['idle_kb'] / 1024:>8.1f} "
              f"{r['peak_kb'] / 1024:>8.1f}{flag}")
    status = 0
    for users in sorted({r["users"] for r in rows}):
        old, new = (next(r for r in rows if r["users"] == users and r["source"] == s) for s in ("old_stats", "stats"))
        ratio = new["per_sample_us"] / old["per_sample_us"]
        mem = (new["peak_kb"] - new["idle_kb"]) / max(old["peak_kb"] - old["idle_kb"], 1)
        ok = ratio <= MAX_RATIO and new["samples"] == old["samples"] and new["ok"] and old["ok"]
        status |= 0 if ok else 1
        print(f"{users:>7} users: stats/old_stats time per sample {ratio:.2f} (target <= {MAX_RATIO:.2f}), "
              f"peak-minus-idle memory {mem:.2f}, series {new['samples']} / {old['samples']}"
              f"{'' if ok else '  MISSED'}")
    return status


if __name__ == "__main__":
    sys.exit(main())
