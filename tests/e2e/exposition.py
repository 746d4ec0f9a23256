#!/usr/bin/env python3
"""Compares a scrape of mailgauge with Dovecot's own EXPORT reply.

  exposition.py series RAW SCRAPE   one dovecot_user_<column>{user=...} per user and column
  exposition.py values RAW SCRAPE   each value equals what the raw field means

RAW is the raw reply to "EXPORT\\tuser\\n", SCRAPE a text exposition. Prints
one line per problem and exits 1 when there is any.
"""

import math
import re
import sys
from collections import defaultdict

SAMPLE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)(?: \S+)?$")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)",?')

# Dovecot prints these as seconds and microseconds ("%lu.%u", no zero
# padding): "0.7032" is 7032 microseconds, not 0.7032 seconds.
SECONDS_MICROS = {"user_cpu", "sys_cpu", "clock_time"}


def parse_raw(path):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if not lines or lines[0] == "":
        return [], {}
    header = lines[0].split("\t")
    rows = {}
    for line in lines[1:]:
        if line.strip() == "":
            break
        fields = line.split("\t")
        rows[fields[0]] = dict(zip(header[1:], fields[1:]))
    return header[1:], rows


def unescape(v):
    return v.replace('\\"', '"').replace("\\n", "\n").replace("\\\\", "\\")


def parse_scrape(path):
    """Maps (name, user label) to the list of values seen for it."""
    series = defaultdict(list)
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            m = SAMPLE.match(line)
            if not m:
                raise SystemExit(f"unparsable sample line: {line!r}")
            labels = {k: unescape(v) for k, v in LABEL.findall(m.group(2) or "")}
            series[(m.group(1), labels.get("user"))].append(float(m.group(3)))
    return series


def meaning(column, raw):
    if column in SECONDS_MICROS and "." in raw:
        secs, micros = raw.split(".", 1)
        return int(secs) + int(micros) / 1e6
    return float(raw)


def main():
    mode, raw_path, scrape_path = sys.argv[1:4]
    columns, rows = parse_raw(raw_path)
    series = parse_scrape(scrape_path)
    problems = []
    if not rows:
        problems.append("the raw reply has no user rows")
    for user, values in sorted(rows.items()):
        for column in columns:
            name = "dovecot_user_" + column
            got = series.get((name, user), [])
            if mode == "series":
                if len(got) != 1:
                    problems.append(f'{name}{{user="{user}"}}: {len(got)} samples, want 1')
            elif got:
                want = meaning(column, values[column])
                if not math.isclose(got[0], want, rel_tol=1e-12, abs_tol=1e-12):
                    problems.append(
                        f'{name}{{user="{user}"}} = {got[0]!r}, raw "{values[column]}" means {want!r}')
    if mode == "series":
        extra = {u for (n, u) in series if n.startswith("dovecot_user_") and u not in rows}
        problems += [f'series for user "{u}", who is not in the raw reply' for u in sorted(extra)]
    for p in problems:
        print(p)
    if not problems:
        print(f"{len(rows)} users x {len(columns)} columns agree ({mode})")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
