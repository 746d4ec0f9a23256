#!/usr/bin/env python3
"""A scrape of mailgauge (dovecot.service: stats) against Dovecot's own figures.

  stats_compare.py dump CONF DUMP SCRAPE
      Every dovecot_{user,domain,global}_* series of SCRAPE against what DUMP
      (the output of "doveadm stats dump -f 'count sum'") says, through the
      metrics of CONF (the shipped Dovecot file): each row of a shipped metric
      must be exported with exactly its value, and every exported series must
      come from such a row (or be 0 where no row exists). A series of any
      other column is an error: columns without a counterpart are absent.

  stats_compare.py old [--held USER]... EXPORT SCRAPE COLUMN[+COLUMN]...
      The users of a raw old-stats "EXPORT user" reply against SCRAPE, column
      by column: the same users, and for each user the scraped value equals
      the old one. "a+b" compares the sums of both columns. A held USER is
      still logged in: the new statistics learn a session's CPU time and page
      faults only at its end, so for that user those columns must be absent.
      "a+b:USER" compares the column for USER alone (the others are not
      counted there, e.g. a column restricted to names a database knows). A
      user whose compared columns are all 0 in old stats may be absent.

Prints one summary line; exit status 1 with one line per difference.
"""

import math
import os
import re
import sys

CLK_TCK = os.sysconf("SC_CLK_TCK")
# Dovecot metric suffix -> [(column, field, scale)]: the count of events, or
# the sum of one field of the event.
MAPPING = {
    "logins": [("num_logins", "duration", "count"), ("auth_successes", "duration", "count")],
    "master_logins": [("auth_master_successes", "duration", "count")],
    "auth_failures": [("auth_failures", "duration", "count")],
    "auth_tempfails": [("auth_db_tempfails", "duration", "count")],
    "auth_cache_hits": [("auth_cache_hits", "duration", "count")],
    "auth_cache_misses": [("auth_cache_misses", "duration", "count")],
    "commands": [("num_cmds", "duration", "count")],
    "sessions": [("user_cpu", "utime", "ticks"), ("sys_cpu", "stime", "ticks"),
                 ("min_faults", "minor_faults", "sum"), ("maj_faults", "major_faults", "sum")],
}
SCOPES = [("mailgauge_domain_", "domain"), ("mailgauge_global_", "global"), ("mailgauge_", "user")]
SERIES = re.compile(r'^dovecot_(user|domain|global)_([a-z_]+?)(?:\{(\w+)="((?:[^"\\]|\\.)*)"\})? (\S+)$')


def shipped_metrics(conf):
    with open(conf) as f:
        return re.findall(r"^metric (\w+) \{", f.read(), re.M)


def split_name(row, names):
    """(metric, group value or None) of a dump row name; the metric names of
    the shipped file never prefix each other, so the first match is it."""
    for n in names:
        if row == n:
            return n, None
        if row.startswith(n + "_"):
            return n, row[len(n) + 1:]
    return None, None


def expected_from_dump(conf, path):
    names = shipped_metrics(conf)
    rows = {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 4 or parts[0] == "metric_name":
                continue
            rows.setdefault(parts[0], {})[parts[1]] = (int(parts[2]), int(parts[3]))
    want = {}
    for row, fields in rows.items():
        metric, value = split_name(row, names)
        if metric is None:
            continue
        for prefix, scope in SCOPES:
            if metric.startswith(prefix):
                suffix = metric[len(prefix):]
                break
        # The metric-wide row of a grouped metric is the sum of its groups.
        if (scope == "global") != (value is None):
            continue
        for column, field, how in MAPPING[suffix]:
            count, total = fields.get(field, (0, 0))
            v = count if how == "count" else total / CLK_TCK if how == "ticks" else total
            # A user without "@" has the empty domain, exported as old stats
            # named it.
            if scope == "domain" and value == "":
                value = "empty_user"
            key = (scope, column, value if scope != "global" else None)
            want[key] = v
    return want


def scraped(path):
    got = {}
    with open(path) as f:
        for line in f:
            m = SERIES.match(line.rstrip("\n"))
            if not m:
                continue
            scope, column, label, value, number = m.groups()
            if scope != "global" and label != scope:
                continue
            value = value.replace('\\"', '"').replace("\\\\", "\\") if value is not None else None
            got[(scope, column, value)] = float(number)
    return got


def same(a, b):
    return math.isclose(a, b, rel_tol=1e-9, abs_tol=1e-9)


def show(key):
    scope, column, value = key
    return f"dovecot_{scope}_{column}" + (f'{{{scope}="{value}"}}' if value is not None else "")


def cmd_dump(conf, dump, scrape):
    want, got = expected_from_dump(conf, dump), scraped(scrape)
    known = {c for cols in MAPPING.values() for c, _, _ in cols}
    bad = []
    for key, v in sorted(want.items(), key=str):
        if key not in got:
            bad.append(f"{show(key)} missing (Dovecot: {v:g})")
        elif not same(got[key], v):
            bad.append(f"{show(key)} = {got[key]:g}, Dovecot: {v:g}")
    for key, v in sorted(got.items(), key=str):
        if key[1] not in known:
            bad.append(f"{show(key)} exported, but that column has no counterpart")
        elif key not in want and v != 0:
            bad.append(f"{show(key)} = {v:g} without a Dovecot row")
    if not want:
        bad.append("no rows of the shipped metrics in the dump")
    for b in bad:
        print(b)
    if not bad:
        scopes = sorted({k[0] for k in want})
        print(f"{len(want)} series equal to Dovecot's dump ({', '.join(scopes)})")
    return 1 if bad else 0


AT_LOGOUT = {c for c, _, _ in MAPPING["sessions"]}


def cmd_old(export, scrape, columns, held=()):
    with open(export) as f:
        lines = [l.rstrip("\n").split("\t") for l in f if l.strip()]
    header, rows = lines[0], lines[1:]
    got = scraped(scrape)
    bad = []
    for row in rows:
        rec = dict(zip(header, row))
        user = rec["user"]
        if user in held:
            early = sorted(c for c in AT_LOGOUT if ("user", c, user) in got)
            if early:
                bad.append(f"{user} is still logged in, yet has {', '.join(early)}")
        for item in columns:
            column, _, only = item.partition(":")
            if only and user != only:
                continue
            if user in held and set(column.split("+")) & AT_LOGOUT:
                continue
            parts = column.split("+")
            old = sum(float(rec[c]) for c in parts)
            new = sum(got.get(("user", c, user), 0.0) for c in parts)
            if not same(old, new):
                bad.append(f"{user} {column}: old stats {old:g}, mailgauge {new:g}")
    def counted(rec):
        return any(float(rec[c]) for item in columns for c in item.partition(":")[0].split("+"))

    old_users = {r[0] for r in rows}
    must = {r[0] for r in rows if counted(dict(zip(header, r)))}
    new_users = {k[2] for k in got if k[0] == "user"}
    if must - new_users or new_users - old_users:
        bad.append(f"users differ: old stats only {sorted(must - new_users)}, "
                   f"mailgauge only {sorted(new_users - old_users)}")
    for b in bad:
        print(b)
    if not bad:
        print(f"{len(rows)} users x {len(columns)} columns equal to old stats")
    return 1 if bad else 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "dump":
        return cmd_dump(*sys.argv[2:])
    args = sys.argv[2:]
    held = []
    while len(args) >= 2 and args[0] == "--held":
        held.append(args[1])
        args = args[2:]
    if sys.argv[1:2] == ["old"] and len(args) >= 3:
        return cmd_old(args[0], args[1], args[2:], held)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
