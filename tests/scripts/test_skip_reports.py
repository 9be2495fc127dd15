"""What `make test` says of skipped tests, through the real tools: a small ctest project whose
entries run pytest files with the integration entries' plugin (tests/integration/ctest_skip.py)
and command line, and scripts/ctest_skipped.py on the JUnit file ctest writes. A file whose
every test skipped shows as Skipped; a file of which some tests skipped shows as Passed; both
name each skipped test with its reason. Run by ctest (scripts.skip_reports) with
/usr/bin/python3 -m pytest."""
import pathlib
import subprocess
import sys

SOURCE = pathlib.Path(__file__).resolve().parents[2]
PLUGIN_DIR = SOURCE / "tests" / "integration"
REPORT = SOURCE / "scripts" / "ctest_skipped.py"

FILES = {
    "test_partly.py": '''
import pytest

def test_runs():
    assert True

def test_needs_a_widget():
    pytest.skip("no widget on this host")

@pytest.mark.skipif(True, reason="the gadget is missing")
def test_needs_a_gadget():
    pass
''',
    "test_wholly.py": '''
import pytest

pytestmark = pytest.mark.skipif(True, reason="needs root for a network namespace")

def test_one():
    pass

def test_two():
    pass
''',
    "test_plain.py": '''
def test_runs():
    assert True
''',
}


def write_project(root):
    tests = root / "tests"
    tests.mkdir()
    for name, text in FILES.items():
        (tests / name).write_text(text)
    # The integration entries' own command line (tests/CMakeLists.txt).
    entries = "".join(
        f"add_test(NAME integration.{pathlib.Path(name).stem} COMMAND {sys.executable} -m pytest "
        f"-q -rs -p no:cacheprovider -p ctest_skip {tests / name} WORKING_DIRECTORY {tests})\n"
        f"set_tests_properties(integration.{pathlib.Path(name).stem} PROPERTIES "
        f"SKIP_RETURN_CODE 77 ENVIRONMENT PYTHONPATH={PLUGIN_DIR})\n"
        for name in FILES)
    (root / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.20)\nproject(skips NONE)\nenable_testing()\n" + entries)


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=300)


def test_make_tests_summary_names_every_skipped_test_with_its_reason(tmp_path):
    write_project(tmp_path)
    build = tmp_path / "build"
    assert run(["cmake", "-S", str(tmp_path), "-B", str(build)], tmp_path).returncode == 0
    results = build / "results.xml"
    ctest = run(["ctest", "--output-junit", str(results)], build)
    assert ctest.returncode == 0, ctest.stdout + ctest.stderr
    status = {line.split()[3]: line for line in ctest.stdout.splitlines() if "Test #" in line}
    assert "Skipped" in status["integration.test_wholly"], ctest.stdout
    assert "Passed" in status["integration.test_partly"], ctest.stdout
    assert "Passed" in status["integration.test_plain"], ctest.stdout

    report = run([sys.executable, str(REPORT), str(results)], build)
    assert report.returncode == 0, report.stderr
    partly = tmp_path / "tests" / "test_partly.py"
    wholly = tmp_path / "tests" / "test_wholly.py"
    assert report.stdout.splitlines() == [
        "",
        "Skipped, and why (1):",
        "  integration.test_wholly:",
        f"      {wholly.name}::test_one: needs root for a network namespace",
        f"      {wholly.name}::test_two: needs root for a network namespace",
        "",
        "Passed, but with skipped tests, and why (1):",
        "  integration.test_partly:",
        f"      {partly.name}::test_needs_a_widget: no widget on this host",
        f"      {partly.name}::test_needs_a_gadget: the gadget is missing",
    ], report.stdout
