"""Stored content against the real server over HTTPS: a chunked upload read back whole and by
range, the refusals (no token, another user's token, a wrong offset, ids that would reach
another object's files), replacing an object by id, the download headers that keep uploaded
bytes from running as pages, a link in a conference message that opens a blob to the members,
the start-up clean-up of uploads nobody shared, and the memory of a 100 MB upload.

Users are rows written into main.db while the server is stopped; a password logon over the
WebSocket hands out their access tokens."""
import asyncio
import hashlib
import http.client
import json
import os
import sqlite3
import socket
import ssl
import subprocess
import time

import pytest
from frontend_server import (insert_user, resident_size_unbounded, rss_kib, seed_chat,
                             without_quarantine)
from ws_client import access_token, logged_on

ALICE = (3001, "Alice", "alice", "alice-password")
BOB = (3002, "Bob", "bob", "bob-password")
CAROL = (3003, "Carol", "carol", "carol-password")
TAG = "storage-room"
SECRET = "storage-test-secret-0123456789abcdef"


def make_server(make, env):
    """Alice, Bob and Carol; Alice and Bob are members of the conference TAG."""
    def seed(db):
        seed_chat(db, (ALICE, BOB), 3000, 600, "Storage", TAG)
        insert_user(db, *CAROL, CAROL[0] - 3000)
    return make(seed=seed, env={"MV_JWT_SECRET": SECRET, **env})


@pytest.fixture
def server(seeded_server):
    return make_server(seeded_server, {})


@pytest.fixture
def lean_server(seeded_server):
    """The same server with no sanitizer quarantine holding freed blocks."""
    return make_server(seeded_server, without_quarantine())


def curl(server, method, path, token=None, data=None, headers=(), extra=()):
    """(status, headers text, body bytes) of one request over HTTPS."""
    args = ["curl", "-s", "-S", "--max-time", "60", "--cacert", server.root_ca, "--path-as-is",
            "-X", method, "-D", "-", "-o", "-"]
    if token:
        args += ["-H", f"Authorization: Bearer {token}"]
    for h in headers:
        args += ["-H", h]
    args += list(extra)
    if data is not None:
        args += ["--data-binary", "@-"]
    args.append(server.url(path, tls=True))
    r = subprocess.run(args, input=data, capture_output=True, timeout=90)
    assert r.returncode == 0, r.stderr
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, head.decode("latin-1").lower(), body


def upload(server, token, payload, chunk, name="file.bin", scope=None):
    """A chunked upload of payload; returns the blob id."""
    headers = [f"X-Upload-Size: {len(payload)}", f"X-Upload-Filename: {name}",
               "Content-Type: application/octet-stream"]
    if scope:
        headers.append(f"X-Upload-Scope: {scope}")
    status, _, body = curl(server, "POST", "/api/storage/uploads", token, headers=headers)
    assert status == 200, body
    started = json.loads(body)
    upload_id = started["upload_id"] if "upload_id" in started else started["id"]
    for offset in range(0, len(payload), chunk):
        status, _, body = curl(server, "PUT", f"/api/storage/uploads/{upload_id}", token,
                               data=payload[offset:offset + chunk],
                               headers=[f"X-Upload-Offset: {offset}"])
        assert status == 200, body
    status, _, body = curl(server, "POST", f"/api/storage/uploads/{upload_id}/complete", token)
    assert status == 200, body
    return upload_id, json.loads(body)


def blob_id_of(reply):
    for key in ("blob_id", "object_id", "id"):
        if key in reply and reply[key]:
            return reply[key]
    raise AssertionError(reply)


def test_chunked_upload_reads_back_whole_and_by_range_with_the_refusals(server):
    alice = access_token(server, ALICE)
    bob = access_token(server, BOB)
    payload = os.urandom(300_000)
    upload_id, done = upload(server, alice, payload, 100_000, name="report.bin")
    blob = blob_id_of(done)

    status, head, body = curl(server, "GET", f"/api/storage/blobs/{blob}", alice)
    assert status == 200
    assert hashlib.sha256(body).hexdigest() == hashlib.sha256(payload).hexdigest()
    assert "x-content-type-options: nosniff" in head
    assert "content-security-policy: default-src 'none'; sandbox" in head
    assert 'content-disposition: attachment; filename="report.bin"' in head

    status, head, body = curl(server, "GET", f"/api/storage/blobs/{blob}", alice,
                              extra=["-r", "10-19"])
    assert status == 206 and body == payload[10:20]
    assert f"content-range: bytes 10-19/{len(payload)}" in head
    # An inverted range is no range.
    status, head, body = curl(server, "GET", f"/api/storage/blobs/{blob}", alice,
                              headers=["Range: bytes=9-3"])
    assert status == 200 and len(body) == len(payload) and "content-range" not in head

    cases = [
        # (what, method, path, token, headers, data, status)
        ("read without a token", "GET", f"/api/storage/blobs/{blob}", None, [], None, 401),
        ("read with another user's token", "GET", f"/api/storage/blobs/{blob}", bob, [], None,
         403),
        ("start without a token", "POST", "/api/storage/uploads", None,
         ["X-Upload-Size: 5"], None, 401),
        ("append to another user's upload", "PUT", f"/api/storage/uploads/{upload_id}", bob,
         ["X-Upload-Offset: 0"], b"x", 403),
        ("replace another user's blob", "PUT", f"/api/storage/blobs/{blob}", bob, [], b"x", 403),
        ("replace without a token", "PUT", f"/api/storage/blobs/{blob}", None, [], b"x", 401),
        ("write through the short route", "PUT", "/storage/named", None, [], b"x", 401),
        ("id climbing out", "PUT", "/api/storage/blobs/../x", alice, [], b"x", 400),
        ("id naming a side file", "PUT", "/api/storage/blobs/x.meta", alice, [], b"x", 400),
        ("id with a folder", "PUT", "/api/storage/blobs/a%2Fb", alice, [], b"x", 400),
    ]
    for what, method, path, token, headers, data, expected in cases:
        status, _, body = curl(server, method, path, token, data=data, headers=headers)
        assert status == expected, (what, status, body)

    # A wrong offset is a conflict, and the reply names the offset expected.
    status, _, body = curl(server, "POST", "/api/storage/uploads", alice,
                           headers=["X-Upload-Size: 10"])
    second = json.loads(body)
    second_id = second.get("upload_id") or second.get("id")
    status, _, body = curl(server, "PUT", f"/api/storage/uploads/{second_id}", alice,
                           data=b"12345", headers=["X-Upload-Offset: 3"])
    assert status == 409, body
    assert json.loads(body)["offset"] == 0

    # Nothing was written under the refused names.
    names = {p.name for p in server.root.rglob("*")}
    assert "x" not in names and "x.meta" not in names and "b" not in names


def test_objects_stored_whole_are_replaced_by_their_owner(server):
    alice = access_token(server, ALICE)
    status, _, body = curl(server, "POST", "/api/storage/blobs", alice, data=b"<b>first</b>",
                           headers=["Content-Type: text/html"])
    assert status == 200, body
    made = json.loads(body)
    assert made["ok"] is True and made["url"] == "/api/storage/blobs/" + made["id"]
    status, head, body = curl(server, "GET", made["url"], alice)
    assert status == 200 and body == b"<b>first</b>"
    assert "content-type: text/html" in head
    assert "content-disposition: attachment" in head  # html is never shown inline

    status, _, body = curl(server, "PUT", "/api/storage/blobs/notes.txt", alice,
                           data=b"one", headers=["Content-Type: text/plain"])
    assert status == 200, body
    status, _, body = curl(server, "POST", "/api/storage/blobs/notes.txt", alice, data=b"two!")
    assert status == 200, body
    status, head, body = curl(server, "GET", "/api/storage/blobs/notes.txt", alice)
    assert status == 200 and body == b"two!"
    # A long-lived token is not taken from the address; a short-lived signed one is, and
    # neither reaches the log.
    status, _, body = curl(server, "GET", f"/api/storage/blobs/notes.txt?access_token={alice}")
    assert status == 403, body
    code, _ = server.stop()
    assert code == 0
    server.env["MV_JWT_TTL_SEC"] = "600"
    server.start()
    short = access_token(server, ALICE)
    status, _, body = curl(server, "GET", f"/api/storage/blobs/notes.txt?t={short}")
    assert status == 200 and body == b"two!"
    assert alice not in server.log and short not in server.log
    # An empty object read with a range is sent whole.
    status, _, body = curl(server, "PUT", "/api/storage/blobs/empty", short, data=b"")
    assert status == 200, body
    status, head, body = curl(server, "GET", "/api/storage/blobs/empty", short,
                              headers=["Range: bytes=0-"])
    assert status == 200 and body == b"" and "content-range" not in head


def test_a_link_in_a_conference_message_opens_the_blob_to_its_members(server):
    alice = access_token(server, ALICE)
    bob = access_token(server, BOB)
    carol = access_token(server, CAROL)
    _, done = upload(server, alice, b"shared bytes", 1024, name="shared.txt")
    blob = blob_id_of(done)
    assert curl(server, "GET", f"/api/storage/blobs/{blob}", bob)[0] == 403

    async def go():
        ws_alice, _ = await logged_on(server.port, ALICE)
        ws_bob, _ = await logged_on(server.port, BOB)
        await ws_alice.send(json.dumps({"delivery_messages": [dict(
            guid="link-1", type=1, status=1, conference_tag=TAG,
            text=f"see /api/storage/blobs/{blob}")]}))
        while True:  # Bob's copy arrives after the attachment
            doc = json.loads(await asyncio.wait_for(ws_bob.recv(), 15))
            if "delivery_messages" in doc and doc["delivery_messages"][0]["guid"] == "link-1":
                break
        await ws_alice.close()
        await ws_bob.close()
    asyncio.run(asyncio.wait_for(go(), 60))

    status, _, body = curl(server, "GET", f"/api/storage/blobs/{blob}", bob)
    assert status == 200 and body == b"shared bytes"
    assert curl(server, "GET", f"/api/storage/blobs/{blob}", carol)[0] == 403


def test_a_restart_with_a_short_orphan_lifetime_removes_unshared_uploads(tmp_path, server):
    alice = access_token(server, ALICE)
    _, orphan = upload(server, alice, b"nobody linked me", 1024)
    _, manual = upload(server, alice, b"kept by choice", 1024, scope="manual")
    orphan_id, manual_id = blob_id_of(orphan), blob_id_of(manual)
    files = [p for p in (server.data / "storage").rglob(orphan_id)]
    assert files
    code, _ = server.stop()
    assert code == 0
    with sqlite3.connect(server.data / "storage.db") as db:
        db.execute("update blobs set updated_at = updated_at - 120")
    db.close()
    server.env["MV_STORAGE_ORPHAN_UPLOAD_TTL_SEC"] = "60"
    server.start()
    assert ("Storage start-up removed 1 (evidence: an upload shared in no chat, linked by no "
            "live message, past its lifetime)") in server.log
    assert not any(p.exists() for p in files)
    assert curl(server, "GET", f"/api/storage/blobs/{orphan_id}", alice)[0] == 404
    assert curl(server, "GET", f"/api/storage/blobs/{manual_id}", alice)[0] == 200


def test_a_100_mb_upload_never_sits_in_memory(lean_server):
    server = lean_server
    alice = access_token(server, ALICE)
    size, chunk = 100 * 1024 * 1024, 4 * 1024 * 1024
    context = ssl.create_default_context(cafile=server.root_ca)
    conn = http.client.HTTPSConnection("127.0.0.1", server.port, context=context, timeout=60)
    auth = {"Authorization": f"Bearer {alice}"}

    def request(method, path, body=None, headers=None):
        conn.request(method, path, body=body, headers={**auth, **(headers or {})})
        reply = conn.getresponse()
        return reply.status, reply.read()

    # Warm the connection and the allocator with one small round first.
    status, body = request("POST", "/api/storage/uploads", headers={"X-Upload-Size": str(size)})
    assert status == 200, body
    upload_id = json.loads(body)["upload_id"]
    before = rss_kib(server.proc.pid)
    peak = before
    digest = hashlib.sha256()
    piece = os.urandom(chunk)
    started = time.monotonic()
    for offset in range(0, size, chunk):
        data = piece[offset % 7:] + piece[:offset % 7]
        digest.update(data)
        status, body = request("PUT", f"/api/storage/uploads/{upload_id}", data,
                               {"X-Upload-Offset": str(offset)})
        assert status == 200, body
        peak = max(peak, rss_kib(server.proc.pid))
        assert time.monotonic() - started < 120
    status, body = request("POST", f"/api/storage/uploads/{upload_id}/complete")
    assert status == 200, body
    blob = json.loads(body)["blob_id"]
    print(f"server RSS {before} KiB before, {peak} KiB at most during the upload")
    unbounded = resident_size_unbounded(server.proc.pid)
    if unbounded:
        print(f"resident size not bounded: {unbounded}")
    else:
        assert (peak - before) < 32 * 1024, (before, peak)
    conn.close()

    got = hashlib.sha256()
    status, head, body = curl(server, "GET", f"/api/storage/blobs/{blob}", alice)
    assert status == 200
    got.update(body)
    assert got.hexdigest() == digest.hexdigest()


def test_a_download_whose_file_shrinks_on_the_way_ends_its_connection(server):
    """The file of an object is cut short while its download is under way (a disk fault, an
    operator's hand): the reply cannot be finished, so the connection ends at once instead of
    leaving both ends waiting for bytes that will never come."""
    alice = access_token(server, ALICE)
    size = 24 * 1024 * 1024
    _, done = upload(server, alice, os.urandom(size), 4 * 1024 * 1024)
    blob = blob_id_of(done)
    (path,) = [p for p in server.data.joinpath("storage").rglob("*")
               if p.is_file() and p.suffix != ".meta" and p.stat().st_size == size]
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)  # little waits in transit
    raw.settimeout(20)
    raw.connect(("127.0.0.1", server.port))
    conn = ssl.create_default_context(cafile=server.root_ca).wrap_socket(
        raw, server_hostname="127.0.0.1")
    try:
        conn.sendall(f"GET /api/storage/blobs/{blob} HTTP/1.1\r\nHost: x\r\n"
                     f"Authorization: Bearer {alice}\r\n\r\n".encode())
        got = b""
        while b"\r\n\r\n" not in got:
            got += conn.recv(65536)
        head, _, body = got.partition(b"\r\n\r\n")
        assert b" 200 " in head.split(b"\r\n")[0] and f"Content-Length: {size}".encode() in head
        os.truncate(path, 1024 * 1024)
        received = len(body)
        started = time.monotonic()
        while True:
            try:
                piece = conn.recv(65536)
            except socket.timeout:
                pytest.fail(f"the connection was still open {time.monotonic() - started:.0f} s "
                            f"after the file ended, {received} of {size} bytes sent")
            except (ssl.SSLError, ConnectionError):
                break
            if not piece:
                break
            received += len(piece)
        assert received < size
    finally:
        conn.close()
