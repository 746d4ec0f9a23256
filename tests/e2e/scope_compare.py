#!/usr/bin/env python3
"""Compares one scope of a mailgauge scrape with Dovecot's raw EXPORT reply.

  scope_compare.py SCOPE RAW SCRAPE [COLUMN,COLUMN...]

RAW is Dovecot's reply for SCOPE (detail layout: a TAB-separated header whose
first field names the label, rows until an empty line; "global": column
names on line 1, values on line 2). With a column list only those columns
may appear. Every expected series must be in SCRAPE exactly once with the
value the raw field means, and no other dovecot_<scope>_ series may be
there. Prints one line per problem, or a summary, and exits 1 on problems.
"""

import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exposition import LABEL, SAMPLE, meaning, unescape  # noqa: E402


def expected(scope, raw, keep):
    lines = raw.split("\n")
    out = {}
    if scope == "global":
        if len(lines) < 2:
            return out
        for col, val in zip(lines[0].split(), lines[1].split()):
            if keep is None or col in keep:
                out[("dovecot_global_" + col, ())] = (val, meaning(col, val))
        return out
    if not lines or lines[0] == "":
        return out
    header = lines[0].split("\t")
    for line in lines[1:]:
        if line.strip() == "":
            break
        fields = line.split("\t")
        key = fields[0] or "empty_user"
        for col, val in zip(header[1:], fields[1:]):
            if keep is None or col in keep:
                out[(f"dovecot_{header[0]}_{col}", ((header[0], key),))] = (val, meaning(col, val))
    return out


def scraped(scope, path):
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            m = SAMPLE.match(line)
            if not m or not m.group(1).startswith(f"dovecot_{scope}_"):
                continue
            labels = tuple(sorted((k, unescape(v)) for k, v in LABEL.findall(m.group(2) or "")))
            out.setdefault((m.group(1), labels), []).append(float(m.group(3)))
    return out


def main():
    scope, raw_path, scrape_path = sys.argv[1:4]
    keep = set(sys.argv[4].split(",")) if len(sys.argv) > 4 else None
    with open(raw_path, encoding="utf-8") as f:
        want = expected(scope, f.read(), keep)
    got = scraped(scope, scrape_path)
    problems = []
    if not want:
        problems.append(f"the raw {scope} reply has no values")
    for key, (raw, value) in sorted(want.items()):
        values = got.get(key, [])
        if len(values) != 1:
            problems.append(f"{key}: {len(values)} samples, want 1")
        elif not math.isclose(values[0], value, rel_tol=1e-12, abs_tol=1e-12):
            problems.append(f'{key} = {values[0]!r}, raw "{raw}" means {value!r}')
    problems += [f"{key}: not in the raw reply" for key in sorted(set(got) - set(want))]
    for p in problems:
        print(p)
    if not problems:
        print(f"{scope}: {len(want)} series agree")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
