#!/usr/bin/env python3
"""TLS against plain HTTP: the real mailgauge binary, the same fake statistics peer.

Run it through `bash bench/run.sh --tls`, which builds what it needs and gives this
script a private mount namespace with a temporary folder on /var/run/dovecot.

Two instances share one peer of U users (default 50,000; 23 columns): one plain,
one with a web configuration file that turns TLS on (an EC P-256 certificate made
here with the openssl command line), and a third with TLS and basic auth. Each is
scraped for identity text by curl on a kept-alive connection (the scrape's own
transfer, after the connection and handshake), interleaved run by run so the
machine's noise hits them alike; curl reads the whole body and drops it. It prints the median scrape time of each and the TLS/plain ratio
(target: at most 1.3), mailgauge's CPU time per scrape, and full TLS handshakes per
second with keep-alive off (`openssl s_time -new` fetching /healthz, for a few
seconds).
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
from scrape_bench import SOCKET, Procs, connects, cpu_seconds, free_port, peer_command, wait_until  # noqa: E402

MAX_TLS_RATIO = 1.3


def make_cert(work):
    ext = os.path.join(work, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
    run("openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-days", "2", "-keyout", f"{work}/ca.key", "-out", f"{work}/ca.crt", "-subj", "/CN=bench CA")
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", f"{work}/server.key", "-out", f"{work}/server.csr", "-subj", "/CN=localhost")
    run("openssl", "x509", "-req", "-in", f"{work}/server.csr", "-CA", f"{work}/ca.crt", "-CAkey",
        f"{work}/ca.key", "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", f"{work}/server.crt")


def htpasswd(password):
    out = subprocess.run(["htpasswd", "-niBC", "10", "bench"], input=password, capture_output=True, text=True,
                         check=True).stdout
    return out.strip().split(":", 1)[1]


class Client:
    """curl on a kept-alive connection: /healthz first (connects, and for TLS shakes
    hands), then the scrape, whose own transfer time is reported; the body is
    read in full and dropped."""

    def __init__(self, port, tls_dir=None, auth=None):
        scheme = "https" if tls_dir else "http"
        base = f"{scheme}://127.0.0.1:{port}"
        self.cmd = ["curl", "-s", "-o", "/dev/null", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}\\n",
                    f"{base}/healthz", f"{base}/metrics"]
        if tls_dir:
            self.cmd += ["--cacert", os.path.join(tls_dir, "ca.crt")]
        if auth:
            self.cmd += ["-u", auth]

    def scrape(self):
        out = subprocess.run(self.cmd, capture_output=True, text=True, check=True).stdout.split("\n")
        code, size, seconds = out[1].split()
        if code != "200":
            raise RuntimeError(f"status {code}")
        return float(seconds), int(size)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--users", type=int, default=50000)
    p.add_argument("--columns", type=int, default=23)
    p.add_argument("--runs", type=int, default=15)
    p.add_argument("--handshake-seconds", type=int, default=5)
    a = p.parse_args()

    procs = Procs()
    log = open(os.path.join(a.work, "processes.log"), "w")
    try:
        make_cert(a.work)
        procs.start(peer_command(a.build, SOCKET, "--users", str(a.users), "--columns", str(a.columns)), log)
        wait_until(lambda: connects(socket.AF_UNIX, SOCKET), "the fake statistics peer")

        webs = {
            "plain": None,
            "tls": "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n",
            "tls+auth": "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                        f"basic_auth_users:\n  bench: {htpasswd('bench-secret')}\n",
        }
        inst = {}
        for name, web in webs.items():
            port = free_port()
            conf = os.path.join(a.work, f"{name}.yaml")
            text = f"address: 127.0.0.1\nport: {port}\nlog:\n  level: info\n  log_path: {a.work}/{name}.log\n"
            if web:
                with open(os.path.join(a.work, f"{name}.web.yml"), "w") as f:
                    f.write(web)
                text += f"web_config_file: {name}.web.yml\n"
            with open(conf, "w") as f:
                f.write(text)
            proc = procs.start([os.path.join(a.build, "mailgauge"), "--config", conf], log)
            wait_until(lambda: connects(socket.AF_INET, ("127.0.0.1", port)), f"mailgauge ({name}) to listen")
            inst[name] = (port, proc)

        clients = {
            "plain": Client(inst["plain"][0]),
            "tls": Client(inst["tls"][0], a.work),
            "tls+auth": Client(inst["tls+auth"][0], a.work, "bench:bench-secret"),
        }
        for c in clients.values():
            c.scrape()  # warm-up; for tls+auth also the one bcrypt run
        times = {n: [] for n in clients}
        cpu = {n: 0.0 for n in clients}
        size = 0
        for _ in range(a.runs):
            for n, c in clients.items():
                pid = inst[n][1].pid
                c0 = cpu_seconds(pid)
                t, size = c.scrape()
                cpu[n] += cpu_seconds(pid) - c0
                times[n].append(t)

        hs0 = cpu_seconds(inst["tls"][1].pid)
        s_time = subprocess.run(["openssl", "s_time", "-connect", f"127.0.0.1:{inst['tls'][0]}", "-new", "-time",
                                 str(a.handshake_seconds), "-www", "/healthz", "-CAfile",
                                 os.path.join(a.work, "ca.crt")], capture_output=True, text=True).stdout
        m = re.search(r"(\d+) connections in (\d+) real seconds", s_time)
        count = int(m.group(1)) if m else 0
        handshakes = count / int(m.group(2)) if m else float("nan")
        hs_cpu_ms = (cpu_seconds(inst["tls"][1].pid) - hs0) * 1000 / count if count else float("nan")
    finally:
        procs.stop_all()
        log.close()

    plain = statistics.median(times["plain"])
    print(f"identity text at {a.users} users, {size / 1e6:.1f} MB, {a.runs} runs, one kept-alive connection each")
    print(f"{'':10} {'median s':>9} {'min s':>7} {'max s':>7} {'CPU s/scrape':>13} {'ratio':>6}")
    for n in clients:
        med = statistics.median(times[n])
        print(f"{n:10} {med:9.3f} {min(times[n]):7.3f} {max(times[n]):7.3f} {cpu[n] / a.runs:13.3f} "
              f"{med / plain:6.2f}")
    ratio = statistics.median(times["tls"]) / plain
    verdict = "ok" if ratio <= MAX_TLS_RATIO else "over"
    print(f"TLS / plain: {ratio:.2f} (target <= {MAX_TLS_RATIO}: {verdict})")
    print(f"full TLS handshakes with keep-alive off (openssl s_time -new, GET /healthz): {handshakes:.0f}/s "
          f"(mailgauge CPU {hs_cpu_ms:.2f} ms each)")
    return 0 if ratio <= MAX_TLS_RATIO else 1


if __name__ == "__main__":
    sys.exit(main())
