"""How long a blob shared in a chat lives, against the real server with its real history and
storage databases: a blob that another member forwarded stays while the forward does and goes
with the last message that links it, whoever sent that one; and a restart sets aside the chat
blobs that no message links any more (here: the only link edited away), while a linked blob and
one never shared stay."""
import asyncio
import json
import sqlite3

from frontend_server import wait_for
from test_storage import ALICE, BOB, TAG, blob_id_of, curl, server, upload  # noqa: F401
from ws_client import access_token, logged_on


def stored(server, guid):
    """(status, text) of a message in the history database, None when it is not there."""
    with sqlite3.connect(server.data / "history.db") as db:
        row = db.execute("select status, text_value from messages where guid = ?",
                         (guid,)).fetchone()
    db.close()
    return row


def send(server, user, message):
    """One message of user to the conference TAG, sent over a fresh logon."""
    async def go():
        ws, _ = await logged_on(server.port, user)
        await ws.send(json.dumps({"delivery_messages": [dict(
            type=1, conference_tag=TAG, **message)]}))
        await ws.close()
    asyncio.run(asyncio.wait_for(go(), 60))


def post(server, user, guid, text):
    send(server, user, dict(guid=guid, status=1, text=text))
    assert wait_for(lambda: stored(server, guid) is not None), guid


def delete(server, user, guid):
    # The blobs are looked at before the deletion is written: once it is, they are decided.
    send(server, user, dict(guid=guid, status=6))
    assert wait_for(lambda: (stored(server, guid) or (0,))[0] == 6), guid


def files_of(server, blob):
    return list((server.data / "storage").rglob(blob))


def test_a_forwarded_blob_goes_with_the_last_message_that_links_it(server):
    alice = access_token(server, ALICE)
    bob = access_token(server, BOB)
    shared = blob_id_of(upload(server, alice, b"forwarded bytes", 1024)[1])
    only_alice = blob_id_of(upload(server, alice, b"linked once", 1024)[1])
    post(server, ALICE, "own-link",
         f"/api/storage/blobs/{shared} and /api/storage/blobs/{only_alice}")
    assert curl(server, "GET", f"/api/storage/blobs/{shared}", bob)[0] == 200
    post(server, BOB, "forward", f"fwd: /api/storage/blobs/{shared}")

    delete(server, ALICE, "own-link")
    assert curl(server, "GET", f"/api/storage/blobs/{only_alice}", alice)[0] == 404
    status, _, body = curl(server, "GET", f"/api/storage/blobs/{shared}", bob)
    assert status == 200 and body == b"forwarded bytes"  # Bob's forward still links it
    assert files_of(server, shared)

    delete(server, BOB, "forward")
    assert curl(server, "GET", f"/api/storage/blobs/{shared}", alice)[0] == 404
    assert not files_of(server, shared)
    with sqlite3.connect(server.data / "storage.db") as db:
        rows = db.execute("select count(*) from blobs where id = ?", (shared,)).fetchone()[0]
        acl = db.execute("select count(*) from blob_acl where blob_id = ?", (shared,)).fetchone()[0]
    db.close()
    assert (rows, acl) == (0, 0)


def test_a_restart_sets_aside_chat_blobs_no_message_links(server):
    """A chat blob whose only link was edited away is linked by no message, and no deletion
    says it is garbage: the next start sets it aside (its file moved below `set-aside/`, its
    rows gone) rather than deleting it, while a linked blob and one never shared stay."""
    alice = access_token(server, ALICE)
    bob = access_token(server, BOB)
    kept = blob_id_of(upload(server, alice, b"still linked", 1024)[1])
    dropped = blob_id_of(upload(server, alice, b"link edited away", 1024)[1])
    private = blob_id_of(upload(server, alice, b"never shared", 1024, scope="manual")[1])
    post(server, ALICE, "keeps", f"/api/storage/blobs/{kept}")
    post(server, ALICE, "drops", f"/api/storage/blobs/{dropped}")
    send(server, ALICE, dict(guid="drops", status=5, text="no link any more"))
    assert wait_for(lambda: stored(server, "drops") == (5, "no link any more"))
    # An edit takes nothing away while the server runs.
    assert curl(server, "GET", f"/api/storage/blobs/{dropped}", bob)[0] == 200

    code, _ = server.stop()
    assert code == 0
    server.start()
    assert (f"Storage start-up set aside a chat object no message links (blob_id: {dropped}"
            in server.log)
    assert curl(server, "GET", f"/api/storage/blobs/{dropped}", alice)[0] == 404
    aside = files_of(server, dropped)
    assert [p.read_bytes() for p in aside] == [b"link edited away"]
    assert all("set-aside" in p.parts for p in aside), aside
    status, _, body = curl(server, "GET", f"/api/storage/blobs/{kept}", bob)
    assert status == 200 and body == b"still linked"
    assert curl(server, "GET", f"/api/storage/blobs/{private}", alice)[0] == 200
