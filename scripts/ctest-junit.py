#!/usr/bin/env python3
"""Reads the JUnit file of a ctest run (ctest --output-junit FILE) for the
test scripts.

    ctest-junit.py counts FILE          "PASSED FAILED SKIPPED"
    ctest-junit.py failed FILE          the failed tests' names, one a line
    ctest-junit.py tail FILE NAME [N]   the last N (40) lines of NAME's output,
                                        and how long it ran

A test that did not run counts as skipped only when its own properties said
so (a skip expression or return code, or disabled); one that could not start
(its program missing) has failed, as ctest counts it. Exit status 1, with the
reason on standard error, when FILE is missing or not ctest's JUnit.
"""

import sys
import xml.etree.ElementTree as ET


def verdict(case):
    status = case.get("status")
    if status == "run":
        return "passed"
    if status == "disabled":
        return "skipped"
    if status == "notrun":
        skipped = case.find("skipped")
        message = skipped.get("message", "") if skipped is not None else ""
        return "skipped" if message.startswith("SKIP_") or message == "Disabled" else "failed"
    return "failed"


def main(argv):
    if len(argv) < 3 or argv[1] not in ("counts", "failed", "tail"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        suite = ET.parse(argv[2]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"ctest-junit.py: {argv[2]}: {e}", file=sys.stderr)
        return 1
    if suite.tag != "testsuite":
        print(f"ctest-junit.py: {argv[2]}: not ctest's JUnit (<{suite.tag}>)", file=sys.stderr)
        return 1
    cases = suite.findall("testcase")
    if argv[1] == "counts":
        got = [verdict(c) for c in cases]
        print(got.count("passed"), got.count("failed"), got.count("skipped"))
    elif argv[1] == "failed":
        for c in cases:
            if verdict(c) == "failed":
                print(c.get("name"))
    else:
        lines = int(argv[4]) if len(argv) > 4 else 40
        for c in cases:
            if c.get("name") == argv[3]:
                out = (c.findtext("system-out") or "").rstrip("\n").split("\n")
                print("\n".join(out[-lines:]))
                print(f"(ran {float(c.get('time') or 0):.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
