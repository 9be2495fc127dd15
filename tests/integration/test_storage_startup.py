"""The start-up clean-up of stored content against the real server, run as a service account
is (root without the capabilities that pass over file modes): nothing acknowledged is removed
because the server could not see it. A folder it cannot search, a storage.db that is missing or
restored from an older copy (also when a write follows the restore), an object folder that is
missing or an empty folder mounted in its place, files lost in bulk, a backup copied back over
the store with its file times: each start keeps every row and every file (a file no row names is
set aside, not deleted), and once the operator has put things right every object reads as it
was stored. A claim of a new id that a failed write left is dropped at start."""
import ctypes
import json
import os
import shutil
import sqlite3
import subprocess
import time

import pytest
from test_storage import ALICE, BOB, curl, server  # noqa: F401
from test_storage_faults import blob_row, mounted, object_path, storage_files
from ws_client import access_token

PR_CAPBSET_DROP = 24
CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 1, 2


def as_service_account():
    """A preexec_fn: the server keeps root's id but loses the capabilities that pass over file
    modes, so a folder without its search bit is closed to it as to an unprivileged account."""
    libc = ctypes.CDLL(None, use_errno=True)
    for cap in (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH):
        if libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")


@pytest.fixture
def account(server):  # noqa: F811
    if os.geteuid() != 0:
        pytest.skip("dropping capabilities needs root")
    server.stop()
    server.preexec_fn = as_service_account
    server.start()
    return server


def store(server, token, objects):
    for name, body in objects.items():
        status, _, reply = curl(server, "PUT", f"/api/storage/blobs/{name}", token, body)
        assert status == 200, reply


def read(server, token, name):
    status, _, body = curl(server, "GET", f"/api/storage/blobs/{name}", token)
    return status, body


def assert_all_read(server, token, objects):
    for name, body in objects.items():
        assert read(server, token, name) == (200, body), (name, server.log[-3000:])


def swap(path, away):
    """Moves a database and its journal files from path to away."""
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(f"{path}{suffix}"):
            os.replace(f"{path}{suffix}", f"{away}{suffix}")


def copy(path, to):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(f"{to}{suffix}"):
            os.remove(f"{to}{suffix}")
        if os.path.exists(f"{path}{suffix}"):
            shutil.copy2(f"{path}{suffix}", f"{to}{suffix}")


def test_a_folder_the_server_cannot_search_loses_nothing(account):
    """`objects/` without its search bit at start: rows are kept, reads answer 500 (not 404),
    no file is removed; with the mode put right every object reads as stored."""
    alice = access_token(account, ALICE)
    objects = {f"doc-{i}": bytes([65 + i]) * (1000 + i) for i in range(3)}
    store(account, alice, objects)
    files = storage_files(account)
    account.stop()
    folder = account.data / "storage" / "objects"
    folder.chmod(0o600)
    try:
        account.start()
        for name in objects:
            assert blob_row(account, name) is not None, name
            assert read(account, alice, name)[0] == 500, name
        assert "was removed" not in account.log
        assert ("Storage start-up could not look at the object file of a row; kept (blob_id: "
                "doc-0") in account.log
        account.stop()
    finally:
        folder.chmod(0o700)
    account.start()
    assert_all_read(account, alice, objects)
    assert storage_files(account) == files
    assert "Storage start-up removed" not in account.log
    assert "set aside" not in account.log


@pytest.mark.parametrize("what", ["missing", "older copy"])
def test_a_database_that_cannot_speak_for_the_files_cleans_up_nothing(account, what):
    """storage.db missing at start (made afresh), or restored from a copy taken before more
    objects were stored and one was rewritten: the start removes and moves no file; with the
    right database back every object reads as stored."""
    alice = access_token(account, ALICE)
    first = {"kept": b"k" * 700, "rewritten": b"r" * 800}
    store(account, alice, first)
    db = account.data / "storage.db"
    backup = account.data / "storage-backup.db"
    account.stop()
    copy(db, backup)
    account.start()
    time.sleep(3)  # the later writes are seconds younger than the copy's last change
    later = {"rewritten": b"R" * 900, "added": b"a" * 600}
    store(account, alice, later)
    status, _, body = curl(account, "POST", "/api/storage/blobs", alice, b"made" * 100)
    assert status == 200, body
    files = storage_files(account)
    account.stop()
    current = account.data / "storage-current.db"
    swap(db, current)
    if what == "older copy":
        copy(backup, db)
    account.start()
    assert storage_files(account) == files, account.log[-3000:]
    assert "Storage start-up clean-up skipped" in account.log
    account.stop()
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(f"{db}{suffix}"):
            os.remove(f"{db}{suffix}")
    swap(current, db)
    account.start()
    assert_all_read(account, alice, {**first, **later})
    assert storage_files(account) == files


def test_a_missing_object_folder_refuses_writes_until_it_is_back(account):
    """`objects/` not mounted: rows are kept, reads and writes answer 503 "Storage is
    unavailable", and the folder is not made again; with the folder back the object reads as
    stored."""
    alice = access_token(account, ALICE)
    store(account, alice, {"kept": b"old" * 100})
    account.stop()
    folder = account.data / "storage" / "objects"
    away = account.data / "objects-away"
    os.replace(folder, away)
    account.start()
    assert blob_row(account, "kept") is not None
    status, _, body = curl(account, "GET", "/api/storage/blobs/kept", alice)
    assert status == 503 and b"Storage is unavailable" in body, (status, body)
    for name in ("kept", "fresh"):
        status, _, body = curl(account, "PUT", f"/api/storage/blobs/{name}", alice, b"new" * 50)
        assert status == 503 and b"Storage is unavailable" in body, (name, status, body)
    assert not folder.exists()
    assert blob_row(account, "fresh") is None
    account.stop()
    os.replace(away, folder)
    account.start()
    assert_all_read(account, alice, {"kept": b"old" * 100})


def test_a_claim_left_by_a_failed_write_is_dropped_at_start(account):
    """A new id's claim (a row not yet ready, no upload, no file) that a failed write could not
    release no longer holds the id after a start: another user stores it."""
    account.stop()
    with sqlite3.connect(account.data / "storage.db") as db:
        now = int(time.time())
        db.execute("insert into blobs (id, owner_id, scope, object_key, backend, filename, size, "
                   "visibility, state, created_at, updated_at) values ('taken', ?, 'manual', "
                   "'objects/taken', 'fs', 'taken', 0, 0, 0, ?, ?)", (ALICE[0], now, now))
    db.close()
    account.start()
    assert blob_row(account, "taken") is None
    bob = access_token(account, BOB)
    status, _, body = curl(account, "PUT", "/api/storage/blobs/taken", bob, b"bob's")
    assert status == 200, body
    assert read(account, bob, "taken") == (200, b"bob's")


def post(server, token, body):
    status, _, reply = curl(server, "POST", "/api/storage/blobs", token, body)
    assert status == 200, reply
    return json.loads(reply)["id"]


def root_of(server):
    return server.data / "storage"


@pytest.mark.parametrize("folder", ["objects", "blobs"])
def test_an_empty_folder_mounted_over_an_object_folder_loses_nothing(account, folder):
    """An empty folder bind-mounted over `objects/` or `blobs/` (a mount point whose volume is
    not mounted): rows are kept, reads and writes below it answer 503 "Storage is unavailable"
    and nothing is written under the mount point; with the volume back every object reads as
    stored."""
    alice = access_token(account, ALICE)
    objects = {f"doc-{i}": bytes([65 + i]) * (700 + i) for i in range(3)}
    store(account, alice, objects)
    made = {post(account, alice, bytes([97 + i]) * (500 + i)): bytes([97 + i]) * (500 + i)
            for i in range(3)}
    stored = {**objects, **made}
    files = storage_files(account)
    account.stop()
    empty = account.data / "empty-volume"
    empty.mkdir()
    with mounted(("--bind", empty, root_of(account) / folder)):
        account.start()
        kept = objects if folder == "objects" else made
        for name in stored:
            assert blob_row(account, name) is not None, name
        for name in kept:
            status, _, body = curl(account, "GET", f"/api/storage/blobs/{name}", alice)
            assert status == 503 and body == b"Storage is unavailable", (name, status, body)
        if folder == "objects":
            status, _, body = curl(account, "PUT", "/api/storage/blobs/fresh", alice, b"new")
        else:
            status, _, body = curl(account, "POST", "/api/storage/blobs", alice, b"new")
        assert status == 503 and b"Storage is unavailable" in body, (status, body)
        assert not os.listdir(empty)
        assert "was removed" not in account.log
        assert "has no marker and none of its rows' files" in account.log
        account.stop()
    account.start()
    assert_all_read(account, alice, stored)
    assert storage_files(account) == files


@pytest.mark.parametrize("lost", ["more than a handful", "every row of a folder"])
def test_files_lost_in_bulk_remove_no_row(account, lost):
    """Object files gone from a folder that carries its marker: a start that would remove more
    than a handful of rows, or every row of a folder, removes none and says why; with the files
    back every object reads as stored."""
    alice = access_token(account, ALICE)
    objects = {f"doc-{i}": bytes([65 + i]) * (600 + i) for i in range(8)}
    store(account, alice, objects)
    made = {post(account, alice, b"made" * 50): b"made" * 50}
    account.stop()
    names = list(objects)[:6] if lost == "more than a handful" else list(made)
    away = account.data / "away"
    away.mkdir()
    paths = {name: object_path(account, name) for name in names}
    for name, path in paths.items():
        os.replace(path, away / name)
    account.start()
    for name in names:
        assert blob_row(account, name) is not None, name
    assert "was removed" not in account.log
    assert "Storage start-up kept every row whose object file is absent" in account.log
    account.stop()
    for name, path in paths.items():
        os.replace(away / name, path)
    account.start()
    assert_all_read(account, alice, {**objects, **made})


def test_a_backup_copied_back_with_its_file_times_sets_newer_versions_aside(account):
    """The store and storage.db copied back from a backup with `cp -rp` (file times kept): the
    version stored after the backup is no longer named by a row, and is set aside, not
    deleted."""
    alice = access_token(account, ALICE)
    store(account, alice, {"doc": b"version one"})
    account.stop()
    backup = account.data.parent / "backup"
    backup.mkdir()
    subprocess.run(["cp", "-rp", str(root_of(account)), str(account.data / "storage.db"),
                    str(backup)], check=True)
    account.start()
    store(account, alice, {"doc": b"version two"})
    account.stop()
    for suffix in ("-wal", "-shm"):  # none after a clean stop; a restore would drop them
        (account.data / f"storage.db{suffix}").unlink(missing_ok=True)
    subprocess.run(f"cp -rp {backup}/. {account.data}/", shell=True, check=True)
    account.start()
    assert read(account, alice, "doc") == (200, b"version one")
    aside = [p for p in (root_of(account) / "set-aside").rglob("doc@*")
             if not p.name.endswith(".meta")]
    assert [p.read_bytes() for p in aside] == [b"version two"], account.log[-3000:]
    assert "Storage start-up set aside files no row names" in account.log
    assert "Storage start-up removed" not in account.log


def test_a_restore_followed_by_a_write_keeps_the_files_the_copy_does_not_know(account):
    """storage.db put back alone from a copy, then an object stored: the files written after the
    copy stay where they are at every later start, whatever the rows written since."""
    alice = access_token(account, ALICE)
    store(account, alice, {"old": b"o" * 300})
    account.stop()
    account.start()  # a clean-up that sees the files
    account.stop()
    db = account.data / "storage.db"
    copy(db, account.data / "storage-copy.db")
    account.start()
    time.sleep(1.5)  # written in a later second than every file the copy's clean-up saw
    newer = post(account, alice, b"written after the copy")
    newer_path = object_path(account, newer)
    account.stop()
    copy(account.data / "storage-copy.db", db)
    for step in ("the start after the restore", "the start after a write"):
        account.start()
        assert newer_path.exists(), (step, account.log[-3000:])
        assert not (root_of(account) / "set-aside").exists(), step
        if step == "the start after the restore":
            time.sleep(3)  # the rows written now are seconds younger than the file
            post(account, alice, b"written after the restore")
        account.stop()
    assert account.log.count("Storage start-up clean-up skipped") == 2
