#!/usr/bin/env python3
"""Prints what ctest's run skipped, each with the reason the test gave.

ctest's own summary names the entries it skipped without their reasons, and knows nothing of
the tests skipped inside an entry that passed; `make test` passes the JUnit file ctest wrote
(--output-junit) to this script, which prints two lists:

- the entries that ctest reported as Skipped: a GoogleTest case that called GTEST_SKIP, an
  integration file whose every test skipped (exit code 77);
- the entries that passed while some of their tests skipped: an integration file in which other
  tests ran and passed. ctest shows such a file as Passed; here each skipped test is named.

The reasons are read from the entry's output: the lines of tests/integration/ctest_skip.py
("SKIPPED CASE", the test's id and its reason, tab-separated), GoogleTest's "file:line:
Skipped" followed by the message, pytest's "SKIPPED [n] file:line: reason" lines (-rs), else
ctest's own note (the exit code or expression that matched).

    usage: ctest_skipped.py RESULTS.xml
"""
import re
import sys
import xml.etree.ElementTree as ET

# The line tests/integration/ctest_skip.py writes for each skipped test.
SKIPPED_CASE = "SKIPPED CASE"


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


def skipped_cases(lines):
    """Each skipped test an entry named, as "test id: reason", in the order they came."""
    cases = []
    for line in lines:
        parts = line.rstrip("\r\n").split("\t", 2)
        if len(parts) == 3 and parts[0] == SKIPPED_CASE:
            cases.append(f"{parts[1]}: {parts[2]}")
    return cases


def output_lines(case):
    return (case.findtext("system-out") or "").splitlines()


def reasons(case):
    lines = output_lines(case)
    for found in (skipped_cases(lines), [gtest_reason(lines)] if gtest_reason(lines) else [],
                  pytest_reasons(lines)):
        if found:
            return found
    skipped = case.find("skipped")
    return [skipped.get("message", "") if skipped is not None else ""]


def print_list(title, entries):
    """entries: (entry name, its reasons)."""
    if not entries:
        return
    print(f"\n{title} ({len(entries)}):")
    for name, why in entries:
        if len(why) == 1:
            print(f"  {name}: {why[0]}")
            continue
        print(f"  {name}:")
        for each in why:
            print(f"      {each}")


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    try:
        root = ET.parse(argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"ctest_skipped: cannot read {argv[1]}: {e}", file=sys.stderr)
        return 1
    skipped, partly = [], []
    for case in root.iter("testcase"):
        if case.find("skipped") is not None:
            skipped.append((case.get("name"), reasons(case)))
        elif case.get("status") == "run" and case.find("failure") is None:
            cases = skipped_cases(output_lines(case))
            if cases:
                partly.append((case.get("name"), cases))
    print_list("Skipped, and why", skipped)
    print_list("Passed, but with skipped tests, and why", partly)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
