#!/usr/bin/env python3
"""Prints each test that ctest reported as Skipped, with the reason the test gave.

ctest's own summary names skipped tests without their reasons; `make test` passes the JUnit
file ctest wrote (--output-junit) to this script. The reason is read from the test's output:
GoogleTest's "file:line: Skipped" followed by the message, pytest's "SKIPPED [n] file:line:
reason" lines (-rs), else ctest's own note (the exit code or expression that matched).

    usage: ctest_skipped.py RESULTS.xml
"""
import re
import sys
import xml.etree.ElementTree as ET


def gtest_reason(lines):
    for i, line in enumerate(lines):
        if line.rstrip().endswith(": Skipped"):
            message = []
            for follow in lines[i + 1:]:
                if not follow.strip() or follow.startswith("[  SKIPPED ]"):
                    break
                message.append(follow.strip())
            return " ".join(message) or "skipped without a message"
    return None


PYTEST_SKIP = re.compile(r"^SKIPPED \[(\d+)\] [^:]+:\d+: (.*)$")


def pytest_reasons(lines):
    """The reasons of pytest's -rs summary, each once, with how many tests gave it."""
    counts = {}
    for line in lines:
        match = PYTEST_SKIP.match(line.strip())
        if match:
            counts[match.group(2)] = counts.get(match.group(2), 0) + int(match.group(1))
    return [f"{why} ({n} test{'s' if n > 1 else ''})" for why, n in counts.items()]


def reasons(case):
    out = case.findtext("system-out") or ""
    lines = out.splitlines()
    found = gtest_reason(lines)
    if found:
        return [found]
    found = pytest_reasons(lines)
    if found:
        return found
    skipped = case.find("skipped")
    return [skipped.get("message", "") if skipped is not None else ""]


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    try:
        root = ET.parse(argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"ctest_skipped: cannot read {argv[1]}: {e}", file=sys.stderr)
        return 1
    skipped = [c for c in root.iter("testcase") if c.find("skipped") is not None]
    if not skipped:
        return 0
    print(f"\nSkipped, and why ({len(skipped)}):")
    for case in skipped:
        why = reasons(case)
        print(f"  {case.get('name')}: {why[0]}")
        for more in why[1:]:
            print(f"      {more}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
