"""pytest plugin for the ctest entries (`-p ctest_skip`): a file whose every test was skipped ran
nothing, so it ends with SKIP_EXIT_CODE, which ctest reports as Skipped instead of Passed. The
reasons are printed by pytest's `-rs` summary ("SKIPPED [n] file:line: reason")."""
import pytest

# Matches SKIP_RETURN_CODE of the integration entries in tests/CMakeLists.txt.
SKIP_EXIT_CODE = 77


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
