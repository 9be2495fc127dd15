"""Whole writes of stored objects against faults from outside the real server: a database that
refuses the row, a kill -9 while the row is being written, a full disk (a small tmpfs as the
object store), a read-only folder and files held by mount points. What was there stays whole and
is what readers get; a write that failed is answered as the server's failure, changes no row and
leaves no file behind, and the files of writes that a kill cut short are set aside at the next
start, where rows that describe no file as it is are set right."""
import asyncio
import contextlib
import json
import os
import socket
import sqlite3
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from frontend_server import wait_for
from test_storage import (ALICE, BOB, TAG, blob_id_of, curl, make_server, server,  # noqa: F401
                          upload)
from ws_client import access_token, logged_on

PATH = "/api/storage/blobs/kept"


# The file the server writes into each object folder it makes (no object, no side file).
FOLDER_MARKER = ".mvstore-folder"


def storage_files(server):
    """The files of the object store, the folders' markers aside: path below the root -> (size,
    mtime in ns)."""
    root = server.data / "storage"
    return {str(p.relative_to(root)): (p.stat().st_size, p.stat().st_mtime_ns)
            for p in root.rglob("*") if p.is_file() and p.name != FOLDER_MARKER}


def test_a_rewrite_refused_or_killed_leaves_the_old_object_whole(server):
    alice = access_token(server, ALICE)
    old, new = b"o" * (8 << 20), b"n" * (8 << 20)
    assert curl(server, "PUT", PATH, alice, old)[0] == 200
    before = storage_files(server)

    # The database refuses the row of the new bytes: the client is told, the old bytes stay.
    with sqlite3.connect(server.data / "storage.db") as db:
        db.execute("create trigger refuse before update on blobs "
                   "begin select raise(abort, 'refused'); end")
    db.close()
    status, _, body = curl(server, "PUT", PATH, alice, new)
    assert status != 200, body
    status, _, body = curl(server, "GET", PATH, alice)
    assert status == 200 and body == old
    assert storage_files(server) == before
    with sqlite3.connect(server.data / "storage.db") as db:
        db.execute("drop trigger refuse")
    db.close()

    # Killed while the row is written: the test holds the database, so the server waits there
    # with the new bytes on disk.
    lock = sqlite3.connect(server.data / "storage.db", isolation_level=None, timeout=30)
    lock.execute("begin immediate")
    with ThreadPoolExecutor(max_workers=1) as pool:
        put = pool.submit(curl, server, "PUT", PATH, alice, new)
        assert wait_for(lambda: storage_files(server) != before, timeout=30)
        server.proc.kill()
        server.proc.wait()
        with pytest.raises(AssertionError):
            put.result()  # the connection ended without an answer
    lock.rollback()
    lock.close()
    server.stop()
    server.start()
    status, _, body = curl(server, "GET", PATH, alice)
    assert status == 200 and body == old
    # What the killed write left is set aside (a version no row names may as well be newer than
    # a database put back from a copy); the old object is untouched.
    assert {k: v for k, v in storage_files(server).items()
            if not k.startswith("set-aside/")} == before
    # (The kill may have cut its file short: it was killed once the file appeared.)
    aside = [p for p in (server.data / "storage" / "set-aside").rglob("kept@*")
             if not p.name.endswith(".meta")]
    assert len(aside) == 1 and new.startswith(aside[0].read_bytes()), aside
    assert "Storage start-up set aside files no row names" in server.log
    assert "Storage start-up removed" not in server.log


def test_files_set_aside_at_start_are_told_at_the_default_log_level(server):  # noqa: F811
    """An object file no row names, found at start: it is set aside in a folder of its own, and
    the operator hears of that at the default log level (critical lines only), with how much
    the folder holds."""
    alice = access_token(server, ALICE)
    assert curl(server, "PUT", PATH, alice, b"k" * 500)[0] == 200
    server.stop()
    server.start()  # a clean-up that sees the object's file: files older than it are judged
    server.stop()
    stray = server.data / "storage" / "objects" / "stray-object"
    stray.write_bytes(b"s" * 3000)
    an_hour_ago = time.time() - 3600  # older than the files seen, as a file of an earlier run is
    os.utime(stray, (an_hour_ago, an_hour_ago))
    server.env.pop("MV_LOGLEVEL", None)
    with open(server.conf) as f:
        conf = f.read()
    with open(server.conf, "w") as f:
        f.write(conf.replace("LogLevel = 2\n", ""))
    server.start(wait_ready=False)
    assert wait_for(lambda: "set files aside (files: 1, bytes: 3000, folder: " in server.log,
                    timeout=30), server.log[-2000:]
    assert not stray.exists()
    assert "[critical] Storage start-up set files aside" in server.log

    def serving():
        try:
            socket.create_connection(("127.0.0.1", server.port), timeout=1).close()
            return True
        except OSError:
            return False
    assert wait_for(serving, timeout=30)  # started whole, before it is stopped
    # At the default level the lines that follow the start-up's are not written.
    assert "The service is ready" not in server.log.split("set files aside")[-1]


@pytest.fixture
def small_disk(server):  # noqa: F811
    """The server with its object store on a 4 MiB tmpfs, unmounted at the end."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small tmpfs needs root")
    server.stop()
    root = server.data / "storage"
    root.mkdir(exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(root)], check=True)
    try:
        server.start()
        yield server
    finally:
        if server.proc is not None:
            server.stop()
        subprocess.run(["umount", "-l", str(root)], check=False)


def test_a_full_disk_fails_the_write_and_keeps_what_was_there(small_disk):
    server = small_disk
    alice = access_token(server, ALICE)
    old = b"o" * (1 << 20)
    assert curl(server, "PUT", PATH, alice, old)[0] == 200
    before = storage_files(server)
    too_big = b"n" * (5 << 20)
    for method, path in (("PUT", PATH), ("POST", "/api/storage/blobs"),
                         ("PUT", "/api/storage/blobs/new-name")):
        status, _, body = curl(server, method, path, alice, too_big)
        assert status != 200, (method, path, body)
        status, _, body = curl(server, "GET", PATH, alice)
        assert status == 200 and body == old, (method, path)
        # No partial file is left, and the old object's file is the one there was.
        assert storage_files(server) == before, (method, path)
    assert curl(server, "GET", "/api/storage/blobs/new-name", alice)[0] == 404


def test_an_upload_past_its_lifetime_goes_while_the_server_runs(seeded_server):
    server = make_server(seeded_server, {"MV_STORAGE_PENDING_UPLOAD_TTL_SEC": "1"})  # noqa: F811
    alice = access_token(server, ALICE)
    status, _, body = curl(server, "POST", "/api/storage/uploads", alice,
                           headers=["X-Upload-Size: 10", "X-Upload-Filename: f.bin"])
    assert status == 200, body
    started = json.loads(body)
    upload_id = started.get("upload_id") or started["id"]
    status, _, body = curl(server, "PUT", f"/api/storage/uploads/{upload_id}", alice,
                           data=b"01234", headers=["X-Upload-Offset: 0"])
    assert status == 200, body
    assert storage_files(server)
    assert wait_for(lambda: not storage_files(server), timeout=40)
    status, _, body = curl(server, "PUT", f"/api/storage/uploads/{upload_id}", alice,
                           data=b"56789", headers=["X-Upload-Offset: 5"])
    assert status != 200 and b"Upload session not found" in body, body
    assert not storage_files(server)
    assert wait_for(lambda: "Storage removed expired uploads (uploads: 1" in server.log,
                    timeout=10)


def test_a_message_whose_write_fails_opens_no_attachment(server):  # noqa: F811
    alice = access_token(server, ALICE)
    bob = access_token(server, BOB)
    _, done = upload(server, alice, b"kept for later", 1024, name="later.txt")
    blob = blob_id_of(done)
    # The history refuses the messages that link a blob; others are stored.
    with sqlite3.connect(server.data / "history.db") as db:
        db.execute("create trigger refuse before insert on messages when new.text_value like "
                   "'%/api/storage/blobs/%' begin select raise(abort, 'refused'); end")
    db.close()

    async def go():
        ws_alice, _ = await logged_on(server.port, ALICE)
        ws_bob, _ = await logged_on(server.port, BOB)
        for guid, text in (("linked", f"see /api/storage/blobs/{blob}"), ("plain", "hello")):
            await ws_alice.send(json.dumps({"delivery_messages": [dict(
                guid=guid, type=1, status=1, conference_tag=TAG, text=text)]}))
        got = []
        while "plain" not in got:  # sent after the refused one, so that one is done with
            doc = json.loads(await asyncio.wait_for(ws_bob.recv(), 15))
            got += [m["guid"] for m in doc.get("delivery_messages", [])]
        await ws_alice.close()
        await ws_bob.close()
        return got
    assert "linked" not in asyncio.run(asyncio.wait_for(go(), 60))

    assert curl(server, "GET", f"/api/storage/blobs/{blob}", bob)[0] == 403
    with sqlite3.connect(server.data / "storage.db") as db:
        assert db.execute("select scope from blobs where id = ?", (blob,)).fetchone() == ("upload",)
        assert db.execute("select count(*) from blob_acl where blob_id = ?",
                          (blob,)).fetchone() == (0,)
    db.close()
    # The start-up clean-up of chat objects no message links does not take it either.
    server.stop()
    server.start()
    status, _, body = curl(server, "GET", f"/api/storage/blobs/{blob}", alice)
    assert status == 200 and body == b"kept for later"


def blob_row(server, blob_id):
    """(size, etag, state, object_key) of a blob's row; None without one."""
    with sqlite3.connect(server.data / "storage.db") as db:
        row = db.execute("select size, etag, state, object_key from blobs where id = ?",
                         (blob_id,)).fetchone()
    db.close()
    return row


def object_path(server, blob_id):
    return server.data / "storage" / blob_row(server, blob_id)[3]


@contextlib.contextmanager
def mounted(*steps):
    """Runs the mount commands, and unmounts their targets at the end, last first."""
    done = []
    try:
        for args in steps:
            subprocess.run(["mount", *map(str, args)], check=True)
            done.append(args[-1])
        yield
    finally:
        for target in reversed(done):
            subprocess.run(["umount", str(target)], check=False)


def object_file_is_a_mount_point(server, blob_id):
    path = object_path(server, blob_id)
    return mounted(("--bind", path, path))  # a rename or unlink onto it is refused (EBUSY)


def object_folder_is_read_only(server, blob_id):
    folder = server.data / "storage" / "objects"
    folder.mkdir(parents=True, exist_ok=True)
    return mounted(("--bind", folder, folder), ("-o", "remount,bind,ro", folder))


def object_name_is_a_folder(server, blob_id):
    (server.data / "storage" / "objects" / blob_id).mkdir(parents=True)
    return contextlib.nullcontext()


@contextlib.contextmanager
def database_refuses_the_row(server, blob_id):
    with sqlite3.connect(server.data / "storage.db") as db:
        db.execute("create trigger refuse before update on blobs "
                   "begin select raise(abort, 'refused'); end")
    db.close()
    try:
        yield
    finally:
        with sqlite3.connect(server.data / "storage.db") as db:
            db.execute("drop trigger refuse")
        db.close()


def test_a_write_answered_as_failed_changes_no_row(server):
    """A whole write that the server could not carry out (its folder read-only, the database
    refusing the row) is answered with a server error and leaves the row as it was: a rewrite's
    row still describes the old bytes, a new id has no row (nothing readable, nothing counted
    toward the owner's bounds). A fault that does not touch what the write makes (the file of
    the version being replaced held by a mount point, a folder at the name the id's claim
    holds) leaves the write answered 200 and read back whole. Both hold across a restart."""
    if os.geteuid() != 0:
        pytest.skip("bind mounts need root")
    alice = access_token(server, ALICE)
    old, new = b"o" * 1000, b"n" * 5000
    cases = [
        # (what, object id, rewrite, fault, whether the write is carried out)
        ("object file is a mount point", "kept-1", True, object_file_is_a_mount_point, True),
        ("object folder is read-only", "kept-2", True, object_folder_is_read_only, False),
        ("database refuses the row", "kept-3", True, database_refuses_the_row, False),
        ("new name is a folder", "fresh-1", False, object_name_is_a_folder, True),
        ("object folder is read-only", "fresh-2", False, object_folder_is_read_only, False),
        ("database refuses the row", "fresh-3", False, database_refuses_the_row, False),
    ]
    expected = {}  # object id -> the bytes it must read as; None: no object

    def check(what, blob_id, wanted):
        row = blob_row(server, blob_id)
        status, _, body = curl(server, "GET", f"/api/storage/blobs/{blob_id}", alice)
        if wanted is None:
            assert row is None and status == 404, (what, row, status)
        else:
            assert status == 200 and body == wanted, (what, status, body[:16])
            assert row[0] == len(wanted) and row[2] == 1, (what, row)
            path = object_path(server, blob_id)
            assert path.read_bytes() == wanted, (what, path)

    for what, blob_id, rewrite, fault, carried_out in cases:
        if rewrite:
            assert curl(server, "PUT", f"/api/storage/blobs/{blob_id}", alice, old)[0] == 200
        before = blob_row(server, blob_id)
        with fault(server, blob_id):
            status, _, body = curl(server, "PUT", f"/api/storage/blobs/{blob_id}", alice, new)
        if carried_out:
            assert status == 200, (what, status, body)
            expected[blob_id] = new
        else:
            assert 500 <= status < 600, (what, status, body)
            assert blob_row(server, blob_id) == before, (what, status, body)
            expected[blob_id] = old if rewrite else None
        check(what, blob_id, expected[blob_id])
    server.stop()
    server.start()
    for what, blob_id, _, _, _ in cases:
        check(what + ", after a restart", blob_id, expected[blob_id])


def test_a_read_the_database_cannot_answer_is_a_server_error(server):
    """A read whose row cannot be read (the table gone from under the running server) answers
    500, not 404: the object is not known to be missing."""
    alice = access_token(server, ALICE)
    assert curl(server, "PUT", PATH, alice, b"stored")[0] == 200
    with sqlite3.connect(server.data / "storage.db") as db:
        db.execute("alter table blobs rename to blobs_away")
    db.close()
    try:
        status, _, body = curl(server, "GET", PATH, alice)
        assert status == 500 and body == b"Storage database error", (status, body)
    finally:
        with sqlite3.connect(server.data / "storage.db") as db:
            db.execute("alter table blobs_away rename to blobs")
        db.close()
    status, _, body = curl(server, "GET", PATH, alice)
    assert status == 200 and body == b"stored"


def test_the_start_reconciles_ready_rows_with_their_files(server):
    """Ready rows that describe no file as it is (left by a write whose file never took the
    object's place, or by a file lost on disk) are set right at start: a row whose file is gone
    is removed and logged, a row whose size is not its file's takes the file's; a row whose
    whole folder is missing (a store not mounted) is left for the operator, and logged."""
    alice = access_token(server, ALICE)
    for name in ("lost", "resized", "whole"):
        assert curl(server, "PUT", f"/api/storage/blobs/{name}", alice, b"x" * 1000)[0] == 200
    server.stop()
    object_path(server, "lost").unlink()
    with sqlite3.connect(server.data / "storage.db") as db:
        db.execute("update blobs set size = 5000, etag = '\"1388-0\"' where id = 'resized'")
        for blob_id, key in (("ghost", "objects/ghost"), ("unmounted", "blobs/zz/unmounted")):
            db.execute("insert into blobs (id, owner_id, scope, object_key, backend, size, etag, "
                       "state) values (?, ?, 'manual', ?, 'fs', 10, '\"a-0\"', 1)",
                       (blob_id, ALICE[0], key))
    db.close()
    server.start()
    for blob_id in ("lost", "ghost"):
        assert blob_row(server, blob_id) is None, blob_id
        assert curl(server, "GET", f"/api/storage/blobs/{blob_id}", alice)[0] == 404
        assert (f"Storage start-up: row named no object file and was removed (blob_id: {blob_id}"
                in server.log), server.log[-3000:]
    size, etag, _, _ = blob_row(server, "resized")
    status, head, body = curl(server, "GET", "/api/storage/blobs/resized", alice)
    assert status == 200 and body == b"x" * 1000 and size == 1000
    assert f"etag: {etag}" in head
    assert "Storage start-up: row did not describe its object file (blob_id: resized" in server.log
    assert blob_row(server, "unmounted") is not None
    assert "Storage start-up: row names a missing folder; kept (blob_id: unmounted" in server.log
    assert "blob_id: whole" not in server.log
    assert ("Storage start-up reconciled the rows with their files (removed: 2, corrected: 1, "
            "kept: 1") in server.log
