"""pytest plugin for the ctest entries (`-p ctest_skip`). A file whose every test was skipped ran
nothing, so it ends with SKIP_EXIT_CODE, which ctest reports as Skipped instead of Passed. A
file of which only some tests skipped passes (ctest has one status per entry); either way each
skipped test is named with its reason on a line of its own (SKIPPED_CASE, a tab, the test's id,
a tab, the reason), which scripts/ctest_skipped.py reads back for `make test`'s summary."""
import pytest

# Matches SKIP_RETURN_CODE of the integration entries in tests/CMakeLists.txt.
SKIP_EXIT_CODE = 77
# Starts the line that names one skipped test; scripts/ctest_skipped.py looks for it.
SKIPPED_CASE = "SKIPPED CASE"


def skip_reason(report):
    """The reason a skipped test gave, on one line."""
    longrepr = report.longrepr
    if isinstance(longrepr, tuple) and len(longrepr) == 3:
        reason = str(longrepr[2])
    else:
        reason = str(longrepr or "")
    if reason.startswith("Skipped: "):
        reason = reason[len("Skipped: "):]
    return " ".join(reason.split()) or "skipped without a reason"


@pytest.hookimpl(trylast=True)
def pytest_terminal_summary(terminalreporter):
    skipped = terminalreporter.stats.get("skipped", [])
    for report in skipped:
        terminalreporter.write_line(f"{SKIPPED_CASE}\t{report.nodeid}\t{skip_reason(report)}")


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    # A file skipped whole at import (allow_module_level) collects no test at all.
    if exitstatus not in (pytest.ExitCode.OK, pytest.ExitCode.NO_TESTS_COLLECTED):
        return
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if reporter is None:
        return
    stats = reporter.stats
    ran = any(stats.get(key) for key in ("passed", "failed", "error", "xfailed", "xpassed"))
    if stats.get("skipped") and not ran:
        session.exitstatus = SKIP_EXIT_CODE
