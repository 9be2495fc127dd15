"""Chat attachments against the real server, its real history and storage databases, when the
history cannot speak for the chats: a history.db that is missing at a start (made afresh then)
or put back from a copy older than the attachment removes no attachment, at that start, at the
in-place restart a settings save makes, or at the start after; once the right history is back
the message links its object as before. And a private message whose attachment could not be
shared (the database refusing the grant) is not delivered, and the start-up's clean-up of
uploads nobody shared keeps the object its stored message links."""
import asyncio
import json
import sqlite3
import time

import pytest
from frontend_server import insert_user, seed_chat
from test_settings_restart_tokens import HOLDER, OWNER, owner_token, restart_by_settings_save
from test_storage import ALICE, BOB, SECRET, TAG, blob_id_of, curl, upload
from test_storage_startup import copy, swap
from ws_client import access_token, logged_on


@pytest.fixture
def server(seeded_server):
    """Alice and Bob (members of the conference TAG), and an owner who may save settings."""
    def seed(db):
        seed_chat(db, (ALICE, BOB), 3000, 600, "Storage", TAG)
        insert_user(db, *OWNER[:4], OWNER[0] - 5000, OWNER[4])
    return seeded_server(seed=seed, env={"MV_JWT_SECRET": SECRET})


def deliver(server, messages):
    """Alice sends each (guid, text) to Bob as a private message, then one more; returns the
    guids Bob was delivered, once the last one has come (the others are done with by then)."""
    async def go():
        ws_alice, _ = await logged_on(server.port, ALICE)
        ws_bob, _ = await logged_on(server.port, BOB)
        for guid, text in [*messages, ("last", "done")]:
            await ws_alice.send(json.dumps({"delivery_messages": [dict(
                guid=guid, type=1, status=1, subscriber_id=BOB[0], text=text)]}))
        got = []
        while "last" not in got:
            doc = json.loads(await asyncio.wait_for(ws_bob.recv(), 15))
            got += [m["guid"] for m in doc.get("delivery_messages", [])]
        await ws_alice.close()
        await ws_bob.close()
        return got
    return asyncio.run(asyncio.wait_for(go(), 60))


def read(server, user, blob):
    status, _, body = curl(server, "GET", f"/api/storage/blobs/{blob}", access_token(server, user))
    return status, body


def files_of(server, blob):
    return [p for p in (server.data / "storage").rglob(blob) if "set-aside" not in p.parts]


def history_text(server, guid):
    with sqlite3.connect(server.data / "history.db") as db:
        row = db.execute("select text_value from messages where guid = ?", (guid,)).fetchone()
    db.close()
    return row and row[0]


@pytest.mark.parametrize("how", ["missing", "older copy"])
def test_a_history_that_cannot_speak_for_the_chats_removes_no_attachment(server, how):
    history = server.data / "history.db"
    backup = server.data / "history-backup.db"
    if how == "older copy":
        assert "before" in deliver(server, [("before", "an older message")])
        server.stop()
        copy(history, backup)
        server.start()
        time.sleep(3)  # the attachment is seconds younger than the copy's newest message
    alice = access_token(server, ALICE)
    payload = b"shared in a private chat"
    blob = blob_id_of(upload(server, alice, payload, 1024)[1])
    link = f"see /api/storage/blobs/{blob}"
    assert "linked" in deliver(server, [("linked", link)])
    assert read(server, BOB, blob) == (200, payload)

    server.stop()
    current = server.data / "history-current.db"
    swap(history, current)
    if how == "older copy":
        copy(backup, history)

    def still_shared(step):
        assert read(server, BOB, blob) == (200, payload), (step, server.log[-3000:])
        assert files_of(server, blob), step

    server.start()
    still_shared("the start that finds the history " + how)
    restart_by_settings_save(server, owner_token(server, HOLDER))
    still_shared("the in-place restart of a settings save")
    server.stop()
    server.start()
    still_shared("the start after")
    assert "Storage start-up kept the chat objects and the unshared uploads" in server.log
    assert "Storage start-up removed" not in server.log

    server.stop()
    for suffix in ("", "-wal", "-shm"):
        stale = server.data / f"history.db{suffix}"
        if stale.exists():
            stale.unlink()
    swap(current, history)
    server.start()
    still_shared("the start with the right history back")
    assert history_text(server, "linked") == link


def test_a_message_whose_attachment_cannot_be_shared_is_not_delivered(server):
    alice = access_token(server, ALICE)
    payload = b"shared in vain"
    blob = blob_id_of(upload(server, alice, payload, 1024)[1])
    # The database refuses the grant that opens the object to the chat.
    with sqlite3.connect(server.data / "storage.db") as db:
        db.execute("create trigger refuse before insert on blob_acl "
                   "begin select raise(abort, 'refused'); end")
    db.close()
    link = f"see /api/storage/blobs/{blob}"
    assert "linked" not in deliver(server, [("linked", link)])
    assert read(server, BOB, blob)[0] == 403
    # Its row stays, as a written message's does, and links the object.
    assert history_text(server, "linked") == link

    server.stop()
    with sqlite3.connect(server.data / "storage.db") as db:
        db.execute("drop trigger refuse")
        db.execute("update blobs set updated_at = updated_at - 120")
    db.close()
    server.env["MV_STORAGE_ORPHAN_UPLOAD_TTL_SEC"] = "60"
    server.start()
    assert read(server, ALICE, blob) == (200, payload), server.log[-3000:]
    assert ("Storage start-up kept unshared uploads past their lifetime that live messages link "
            "(uploads: 1)") in server.log
