"""Shared fixtures: paths to the built binaries, temporary data folders, and a
check that the servers of a run write no data outside their temporary folders."""
import os
import pathlib

import pytest

SOURCE_DIR = pathlib.Path(os.environ.get("MV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
BINARY_DIR = pathlib.Path(os.environ.get("MV_BINARY_DIR", SOURCE_DIR / "build"))
MVSERVER = pathlib.Path(os.environ.get("MVSERVER", BINARY_DIR / "mvserver" / "mvserver"))


@pytest.fixture
def mvserver_binary():
    if not MVSERVER.exists():
        pytest.fail(f"server binary not built: {MVSERVER}")
    return MVSERVER


@pytest.fixture(scope="session")
def mvserver_binary_path():
    """The server binary, for fixtures wider than one test."""
    return MVSERVER


@pytest.fixture
def seeded_server(tmp_path):
    """A factory of started servers (see frontend_server.seeded): the first one under tmp_path
    unless given a root, each one finished at the end of the test: still running, and stopping
    cleanly, unless the test stopped it."""
    from frontend_server import finish, seeded
    made = []

    def make(root=None, **kw):
        server = seeded(root or tmp_path, **kw)
        made.append(server)
        return server
    yield make
    failures = []
    for server in made:
        try:
            finish(server)
        except AssertionError as e:
            failures.append(e)
    if failures:
        raise failures[0]


# Data files a server may leave behind: databases with their journals, logs, the object store.
DATA_SUFFIXES = (".db", ".db-wal", ".db-shm", ".db-journal", ".log")
DATA_NAMES = ("storage",)
# A service runs in "/"; the tests run in their source folder, beside the build folder.
WATCHED = tuple(dict.fromkeys((pathlib.Path("/"), BINARY_DIR, pathlib.Path.cwd())))


def data_entries(folder):
    try:
        names = os.listdir(folder)
    except OSError:
        return set()
    return {folder / n for n in names if n.endswith(DATA_SUFFIXES) or n in DATA_NAMES}


@pytest.fixture(scope="session", autouse=True)
def no_data_outside_temporary_folders():
    before = {folder: data_entries(folder) for folder in WATCHED}
    yield
    appeared = sorted(str(e) for folder in WATCHED for e in data_entries(folder) - before[folder])
    if appeared:
        pytest.fail(f"data files appeared outside the tests' temporary folders: {appeared}")
