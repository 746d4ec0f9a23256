#!/usr/bin/env python3
"""The Grafana dashboard: its structure, and its queries against a Prometheus.

  dashboard.py check FILE
      Structural check: unique panel ids; a data source, a grid position and
      queries on every panel; panels inside the 24-column grid and not on top
      of each other; every variable used is defined; the panels that need
      mailgauge's optional metrics say so in their description, and only
      they; likewise the panels of columns that Dovecot 2.4's statistics do
      not have. Then the same checks against broken copies of the dashboard,
      each of which must be caught. Prints PASS/FAIL lines.

  dashboard.py wait --prometheus URL [--rounds N] [--timeout S]
      Waits for a scrape of every target that starts after now, then for N
      evaluation rounds of every rule group after that scrape; fails when a
      rule reports an error.

  dashboard.py query --prometheus URL EXPR
      Prints one line per series: its labels (without the metric name) and
      its value.

  dashboard.py evaluate FILE --prometheus URL --name NAME --optional none|series
                        [--source old_stats|stats]
      Fills in the dashboard's variables from Prometheus (label_values), runs
      every query of every panel through /api/v1/query and expects each to
      parse and return at least one series; the panels of optional metrics
      must return none (--optional none) or some (--optional series). With
      --source stats (mailgauge reading Dovecot 2.4's statistics) the panels
      of columns without a counterpart there must return none.

Only the standard library is used.
"""

import argparse
import copy
import json
from datetime import datetime
import re
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

GRID_COLUMNS = 24
# The exporter's own metrics and the extra scopes, served only with
# exporter_metrics: true.
OPTIONAL_METRIC = re.compile(
    r"\b(mailgauge_build_info|dovecot_scrape_duration_seconds|dovecot_scrape_errors_total"
    r"|promhttp_metric_handler_\w+|dovecot_(?:domain|ip|global)_\w+)\b")
OPTIONAL_NOTE = "exporter_metrics: true"
# Columns that Dovecot 2.4's statistics have no counterpart for (or never
# fill), directly or through the recording rules built on them.
NO_COUNTERPART_METRIC = re.compile(
    r"\b(dovecot_user_(?:reset_timestamp|last_update|clock_time|vol_cs|invol_cs|disk_input|disk_output"
    r"|read_count|read_bytes|write_count|write_bytes|mail_lookup_path|mail_lookup_attr|mail_read_count"
    r"|mail_read_bytes|mail_cache_hits)|\w+:dovecot_(?:read_bytes|write_bytes|mail_read_bytes):\w+)\b")
NO_COUNTERPART_NOTE = "No counterpart in Dovecot 2.4's statistics"
# $name, ${name}, ${name:format} and [[name]]; $1 in a label_replace is no variable.
VARIABLE_USE = re.compile(r"\$\{(\w+)(?::[^}]*)?\}|\$(\w+)|\[\[(\w+)\]\]")


def panels_of(dash):
    """Every panel, including those folded into rows."""
    out = []
    for p in dash.get("panels", []):
        out.append(p)
        out.extend(p.get("panels", []))
    return out


def strings_of(node):
    if isinstance(node, str):
        yield node
    elif isinstance(node, dict):
        for v in node.values():
            yield from strings_of(v)
    elif isinstance(node, list):
        for v in node:
            yield from strings_of(v)


def used_variables(node):
    names = set()
    for s in strings_of(node):
        for m in VARIABLE_USE.finditer(s):
            name = m.group(1) or m.group(2) or m.group(3)
            # Grafana's own ($__rate_interval, $__interval, ...) and capture
            # group references.
            if not name.startswith("__") and not name.isdigit():
                names.add(name)
    return names


def is_optional(panel):
    return OPTIONAL_NOTE in panel.get("description", "")


def lacks_counterpart(panel):
    return NO_COUNTERPART_NOTE in panel.get("description", "")


def problems(dash):
    found = []
    if not isinstance(dash.get("schemaVersion"), int) or dash["schemaVersion"] < 36:
        found.append("schemaVersion missing or older than 36")
    variables = dash.get("templating", {}).get("list", [])
    defined = {v.get("name") for v in variables}
    if not any(v.get("type") == "datasource" and v.get("query") == "prometheus" for v in variables):
        found.append("no Prometheus data-source variable")

    panels = panels_of(dash)
    if not panels:
        found.append("no panels")
    seen_ids = {}
    boxes = []
    for p in panels:
        label = f"panel {p.get('id')!r} ({p.get('title', '')!r})"
        pid = p.get("id")
        if not isinstance(pid, int):
            found.append(f"{label}: no integer id")
        elif pid in seen_ids:
            found.append(f"{label}: id also used by {seen_ids[pid]!r}")
        else:
            seen_ids[pid] = p.get("title", "")
        g = p.get("gridPos")
        if not isinstance(g, dict) or not all(isinstance(g.get(k), int) for k in "hwxy"):
            found.append(f"{label}: no gridPos with integer h, w, x, y")
        elif g["w"] < 1 or g["h"] < 1 or g["x"] < 0 or g["y"] < 0 or g["x"] + g["w"] > GRID_COLUMNS:
            found.append(f"{label}: gridPos {g} outside the {GRID_COLUMNS}-column grid")
        else:
            for other, og in boxes:
                if (g["x"] < og["x"] + og["w"] and og["x"] < g["x"] + g["w"]
                        and g["y"] < og["y"] + og["h"] and og["y"] < g["y"] + g["h"]):
                    found.append(f"{label}: overlaps {other}")
            boxes.append((label, g))
        if p.get("type") == "row":
            continue
        ds = p.get("datasource")
        if not isinstance(ds, dict) or ds.get("type") != "prometheus" or not ds.get("uid"):
            found.append(f"{label}: no Prometheus datasource")
        targets = p.get("targets") or []
        if not targets:
            found.append(f"{label}: no queries")
        refs = [t.get("refId") for t in targets]
        if len(set(refs)) != len(refs) or not all(refs):
            found.append(f"{label}: refIds missing or repeated: {refs}")
        for t in targets:
            if not t.get("expr", "").strip():
                found.append(f"{label}: query {t.get('refId')} has no expression")
        uses_optional = any(OPTIONAL_METRIC.search(t.get("expr", "")) for t in targets)
        if uses_optional and not is_optional(p):
            found.append(f"{label}: uses an optional metric but its description does not say "
                         f"it needs `{OPTIONAL_NOTE}`")
        if is_optional(p) and not uses_optional:
            found.append(f"{label}: says it needs `{OPTIONAL_NOTE}` but uses no optional metric")
        uses_missing = any(NO_COUNTERPART_METRIC.search(t.get("expr", "")) for t in targets)
        if uses_missing != lacks_counterpart(p):
            found.append(f"{label}: " + ("uses a column without a counterpart in Dovecot 2.4 but its "
                                         f"description does not say `{NO_COUNTERPART_NOTE}`"
                                         if uses_missing else
                                         f"says `{NO_COUNTERPART_NOTE}` but uses no such column"))

    for name in sorted(used_variables({k: v for k, v in dash.items() if k != "templating"})
                       | used_variables(variables)):
        if name not in defined:
            found.append(f"variable ${name} is used but not defined")
    return found


def broken_copies(dash):
    """(what, dashboard) pairs, each with one fault the check must report."""
    def edit(what, change):
        d = copy.deepcopy(dash)
        change(d)
        return what, d
    first, second = 0, 1

    def undefined_variable(d):
        d["panels"][first]["targets"][0]["expr"] += ' * on() group_left() vector($nosuch)'

    def optional_unlabelled(d):
        d["panels"][first]["targets"][0]["expr"] = "dovecot_scrape_duration_seconds"

    def missing_unlabelled(d):
        d["panels"][first]["targets"][0]["expr"] = "rate(dovecot_user_disk_input[5m])"

    def overlap(d):
        d["panels"][second]["gridPos"] = dict(d["panels"][first]["gridPos"])

    return [
        edit("a repeated panel id", lambda d: d["panels"][second].update(id=d["panels"][first]["id"])),
        edit("a panel without gridPos", lambda d: d["panels"][first].pop("gridPos")),
        edit("a panel without datasource", lambda d: d["panels"][first].pop("datasource")),
        edit("an undefined variable", undefined_variable),
        edit("the data-source variable removed",
             lambda d: d["templating"].update(list=[v for v in d["templating"]["list"]
                                                    if v["type"] != "datasource"])),
        edit("an optional metric without the note", optional_unlabelled),
        edit("two panels on the same spot", overlap),
        edit("a column without a counterpart in Dovecot 2.4, without the note", missing_unlabelled),
    ]


def cmd_check(args):
    with open(args.file) as f:
        dash = json.load(f)
    ok = True
    found = problems(dash)
    if found:
        ok = False
        for p in found:
            print(f"FAIL dashboard_structure: {p}")
    else:
        n = len(panels_of(dash))
        print(f"PASS dashboard_structure ({n} panels)")
    missed = [what for what, d in broken_copies(dash) if not problems(d)]
    if missed:
        ok = False
        print(f"FAIL dashboard_structure_faults: not reported: {', '.join(missed)}")
    else:
        print("PASS dashboard_structure_faults")
    return 0 if ok else 1


def api(base, path, params):
    url = f"{base}{path}?{urllib.parse.urlencode(params, doseq=True)}"
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            body = json.load(r)
    except urllib.error.HTTPError as e:
        # Prometheus explains a bad query in a JSON body of a 400 or 422.
        try:
            body = json.load(e)
        except ValueError:
            raise RuntimeError(f"HTTP {e.code} from {path}") from None
    except ValueError:
        raise RuntimeError(f"no JSON from {path}") from None
    if body.get("status") != "success":
        raise RuntimeError(f"{body.get('errorType')}: {body.get('error')}")
    return body["data"]


def regex_escape(value):
    # As Grafana does for a multi-value variable in a Prometheus query: regex
    # metacharacters escaped, the backslash doubled for the PromQL string.
    return re.sub(r"([\\^$.|?*+()\[\]{}])", r"\\\\\1", value)


def variable_values(base, variables):
    """Each query variable's value as Grafana would put it into a query."""
    values = {}
    for v in variables:
        if v.get("type") != "query":
            continue
        q = v.get("query")
        q = q.get("query") if isinstance(q, dict) else q
        m = re.fullmatch(r"\s*label_values\(\s*(.+?)\s*,\s*(\w+)\s*\)\s*", q or "")
        if not m:
            raise RuntimeError(f"variable {v['name']}: cannot resolve query {q!r}")
        found = api(base, f"/api/v1/label/{m.group(2)}/values", {"match[]": m.group(1)})
        if not found:
            raise RuntimeError(f"variable {v['name']}: {q} found no values")
        parts = [regex_escape(x) for x in found]
        values[v["name"]] = parts[0] if len(parts) == 1 else "(" + "|".join(parts) + ")"
    return values


def substitute(expr, values, rate_interval):
    builtin = {"__rate_interval": rate_interval, "__interval": rate_interval, "__range": "5m"}

    def one(m):
        name = m.group(1) or m.group(2) or m.group(3)
        if name.isdigit():
            return m.group(0)
        if name in builtin:
            return builtin[name]
        if name not in values:
            raise RuntimeError(f"no value for ${name}")
        return values[name]
    return VARIABLE_USE.sub(one, expr)


def cmd_evaluate(args):
    with open(args.file) as f:
        dash = json.load(f)
    base = args.prometheus.rstrip("/")
    try:
        values = variable_values(base, dash["templating"]["list"])
    except (RuntimeError, OSError) as e:
        print(f"FAIL {args.name}: {e}")
        return 1
    bad = 0
    counted = optional_count = missing_count = 0
    for p in panels_of(dash):
        for t in p.get("targets", []):
            counted += 1
            optional = is_optional(p)
            optional_count += optional
            what = f"panel {p['id']} {p['title']!r} query {t['refId']}"
            try:
                expr = substitute(t["expr"], values, args.rate_interval)
                data = api(base, "/api/v1/query", {"query": expr})
            except (RuntimeError, OSError) as e:
                print(f"FAIL {args.name}: {what}: {e}")
                bad += 1
                continue
            n = len(data["result"]) if isinstance(data.get("result"), list) else 1
            if args.source == "stats" and lacks_counterpart(p):
                missing_count += 1
                if n:
                    print(f"FAIL {args.name}: {what} ({expr}): {n} series of a column that "
                          "Dovecot 2.4's statistics do not have")
                    bad += 1
            elif optional and args.optional == "none":
                if n:
                    print(f"FAIL {args.name}: {what} ({expr}): {n} series although the "
                          "optional metrics are off")
                    bad += 1
            elif n == 0:
                print(f"FAIL {args.name}: {what} ({expr}): no series")
                bad += 1
            if args.verbose:
                print(f"    {what}: {n} series from {expr}")
    if not bad:
        note = ("none from the optional queries" if args.optional == "none"
                else "series from the optional queries too")
        filled = ", ".join(f"${k}={v}" for k, v in sorted(values.items()))
        if args.source == "stats":
            note += f"; none from the queries without a counterpart: {missing_count}"
        print(f"PASS {args.name} ({counted} queries with {filled}; {note}: {optional_count})")
    return 1 if bad else 0


def stamp(text):
    """Seconds since the epoch of Prometheus' RFC 3339 times (nanoseconds, Z)."""
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)", text)
    if not m:
        return 0.0
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    whole = datetime.fromisoformat(m.group(1) + zone).timestamp()
    return whole + float("0." + (m.group(2) or "0"))


def cmd_wait(args):
    base = args.prometheus.rstrip("/")
    start = time.time()
    deadline = start + args.timeout
    scraped = None
    rounds = {}
    while time.time() < deadline:
        try:
            if scraped is None:
                targets = api(base, "/api/v1/targets", {})["activeTargets"]
                last = [stamp(t["lastScrape"]) for t in targets]
                if targets and all(x > start for x in last):
                    down = [t["scrapeUrl"] + ": " + t["lastError"] for t in targets if t["health"] != "up"]
                    if down:
                        print(f"wait: targets down: {'; '.join(down)}", file=sys.stderr)
                        return 1
                    scraped = max(last)
            if scraped is not None:
                groups = api(base, "/api/v1/rules", {})["groups"]
                for g in groups:
                    t = stamp(g["lastEvaluation"])
                    if t > scraped:
                        rounds.setdefault(g["name"], set()).add(t)
                if groups and all(len(rounds.get(g["name"], ())) >= args.rounds for g in groups):
                    if args.rounds == 0:
                        return 0
                    broken = [f"{r['name']}: {r.get('lastError', '')}" for g in groups
                              for r in g["rules"] if r.get("health") != "ok"]
                    if broken:
                        print(f"wait: rules not healthy: {'; '.join(broken)}", file=sys.stderr)
                        return 1
                    return 0
        except (RuntimeError, OSError) as e:
            print(f"wait: {e}", file=sys.stderr)
        time.sleep(0.2)
    print(f"wait: no scrape and {args.rounds} rule rounds within {args.timeout} s "
          f"(scrape at {scraped}, rounds {({k: len(v) for k, v in rounds.items()})})", file=sys.stderr)
    return 1


def cmd_query(args):
    try:
        data = api(args.prometheus.rstrip("/"), "/api/v1/query", {"query": args.expr})
    except (RuntimeError, OSError) as e:
        print(f"query {args.expr}: {e}", file=sys.stderr)
        return 1
    for r in data["result"]:
        labels = ",".join(f'{k}="{v}"' for k, v in sorted(r["metric"].items()) if k != "__name__")
        print(f"{{{labels}}} {r['value'][1]}")
    return 0


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("check")
    c.add_argument("file")
    c = sub.add_parser("wait")
    c.add_argument("--prometheus", required=True)
    c.add_argument("--rounds", type=int, default=2)
    c.add_argument("--timeout", type=float, default=60)
    c = sub.add_parser("query")
    c.add_argument("--prometheus", required=True)
    c.add_argument("expr")
    c = sub.add_parser("evaluate")
    c.add_argument("file")
    c.add_argument("--prometheus", required=True)
    c.add_argument("--name", required=True)
    c.add_argument("--optional", choices=("none", "series"), required=True)
    c.add_argument("--source", choices=("old_stats", "stats"), default="old_stats")
    c.add_argument("--rate-interval", default="1m")
    c.add_argument("--verbose", action="store_true")
    args = p.parse_args()
    commands = {"check": cmd_check, "wait": cmd_wait, "query": cmd_query, "evaluate": cmd_evaluate}
    return commands[args.cmd](args)


if __name__ == "__main__":
    sys.exit(main())
