"""Where the real server keeps its data: relative database paths land in the install path, never
in the working directory, and the folders of the databases, the log and the object store are
made when missing, or the start fails naming the folder."""
import os
import pathlib
import stat

import pytest

from frontend_server import Server, free_port

FOLDER_MODE = 0o700

# (name, section Db of the configuration or None, database files expected in the install path)
LAYOUTS = [
    ("no Db section", None,
     ["main.db", "history.db", "security.db", "storage.db", "records.db", "stats.db"]),
    ("relative paths", "MainDb = db/main.db\nHistoryDb = hist/history.db\n"
                       "SecurityDb = sec/security.db\nStorageDb = storage.db\n",
     # Relative to a relative main path means relative to the install path too.
     ["db/main.db", "hist/history.db", "sec/security.db", "storage.db", "records.db",
      "stats.db"]),
]


def write_conf(tmp_path, db=None, log=None, extra=""):
    """A configuration of the test's own: the install path and the log folder do not exist
    yet, and nothing names the object store."""
    root = tmp_path / "srv"
    root.mkdir()
    install = tmp_path / "install" / "server"
    log = log or tmp_path / "logs" / "server"
    port = free_port()
    (root / "mvserver.conf").write_text(
        f"[Network]\nPort = {port}\nAddress = 127.0.0.1\n"
        f"[Security]\nCerts = {tmp_path / 'certs'}\n"
        f"[System]\nThreads = 2\n"
        f"[User]\nInstallPath = {install}\nLogFilePath = {log}\nLogLevel = 2\n"
        + extra + (f"[Db]\n{db}" if db is not None else ""))
    return root, port, install, log


def start(binary, tmp_path, db=None, log=None, extra=""):
    work = tmp_path / "work"
    work.mkdir()
    root, port, install, log = write_conf(tmp_path, db, log, extra)
    server = Server(binary, root, port=port, cwd=work)
    server.logs = log
    return server, work, install


@pytest.mark.parametrize("name,db,files", LAYOUTS, ids=[layout[0] for layout in LAYOUTS])
def test_relative_paths_land_in_the_install_path(mvserver_binary, tmp_path, name, db, files):
    server, work, install = start(mvserver_binary, tmp_path, db)
    with server:
        assert f"Database paths configured (main: {install / files[0]}," in server.log
    for f in files:
        assert (install / f).is_file(), f
    assert (install / "storage").is_dir()
    assert os.listdir(work) == []
    # Every folder the server made is its own alone.
    made = {install, install.parent, server.logs, server.logs.parent, install / "storage"}
    made |= {(install / f).parent for f in files}
    for folder in made:
        assert stat.S_IMODE(os.stat(folder).st_mode) == FOLDER_MODE, folder


def test_a_folder_that_cannot_be_made_fails_the_start(mvserver_binary, tmp_path):
    blocker = tmp_path / "blocker"
    blocker.write_text("a file where a folder should be")
    cases = [
        ("database folder", f"MainDb = {blocker / 'db' / 'main.db'}\n", None,
         f"Can't create the folder \"{blocker / 'db'}\" of the main database"),
        ("log folder", None, blocker / "log",
         f"Can't create the log folder \"{blocker / 'log'}\""),
    ]
    for i, (name, db, log, error) in enumerate(cases):
        case_path = tmp_path / f"case{i}"
        case_path.mkdir()
        server, work, _ = start(mvserver_binary, case_path, db, log)
        server.start(wait_ready=False)
        code = server.proc.wait(timeout=60)
        server.out.close()
        server.proc = None
        out = (server.root / "stdout.txt").read_text(errors="replace")
        assert code == 255, name
        assert error in out, (name, out)
        assert "The service is ready" not in out, name
        assert os.listdir(work) == [], name


def test_the_partner_integration_database_gets_its_folder_too(mvserver_binary, tmp_path):
    """With the partner integration on, its database's folder is made like the others': below
    the main database's folder for a relative path, and an absolute one with ".." in it folded
    first."""
    cases = [
        ("relative", "partners/integration.db", lambda install: install / "partners"),
        ("absolute with ..", f"{tmp_path / 'elsewhere' / 'skipped' / '..' / 'partners'}/p.db",
         lambda install: tmp_path / "elsewhere" / "partners"),
    ]
    for i, (name, configured, folder_of) in enumerate(cases):
        case_path = tmp_path / f"case{i}"
        case_path.mkdir()
        server, _, install = start(mvserver_binary, case_path, f"IntegrationDb = {configured}\n",
                                   extra="[Integration]\nEnabled = 1\n")
        with server:
            folder = folder_of(install)
            path = folder / pathlib.Path(configured).name
            assert f"Partner integration enabled (db: {path})" in server.log, (name, server.log)
        assert path.is_file(), name
        assert stat.S_IMODE(os.stat(folder).st_mode) == FOLDER_MODE, name
