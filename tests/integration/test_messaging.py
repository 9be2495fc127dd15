"""Instant messaging against the real server with several WebSocket clients: offline delivery
at logon, the batch refused for a spoofed author, paged history, chat mutes on every session,
the blob test frame, a conference tag holding quotes, a message that survives kill -9 right
after its acknowledgement, messages posted through the administration API under the rules of
the sender's own client, and a deletion that takes its stored content only once it is stored."""
import asyncio
import json
import signal
import sqlite3

import pytest

from frontend_server import insert_user, seed_chat
import ws_client
from test_admin_api import curl_json
from test_storage import blob_id_of, upload
from test_storage import curl as storage_curl
from ws_client import log_on, run, tokens

ALICE = (1001, "Alice", "alice", "wonderland")
BOB = (1002, "Bob", "bob", "builder")
CAROL = (1003, "Carol", "carol", "outsider")
QUOTED_TAG = "it's a \"quoted\" room"
PLATFORM_ADMIN = 0x200001  # what the administration API's message route asks of its caller
TEST_BLOB = "00000000-0000-0000-0000-000000000001"


def history_rows(server, sql, args=()):
    with sqlite3.connect(server.data / "history.db") as db:
        return db.execute(sql, args).fetchall()


@pytest.fixture
def server(seeded_server):
    """Alice and Bob, and a conference whose tag holds quotes with both as members."""
    return seeded_server(seed=lambda db: seed_chat(db, (ALICE, BOB), 1000, 500, "Quoted",
                                                   QUOTED_TAG))


def text(guid, to, words, **extra):
    return dict(guid=guid, type=1, status=1, subscriber_id=to, text=words, **extra)


def test_offline_message_is_stored_as_sent_and_delivered_at_the_recipients_logon(server):
    async def go():
        alice = await log_on(server.port, ALICE)
        await alice.send("delivery_messages", [text("offline-1", BOB[0], "while you were out")])
        notice = (await alice.expect("delivery_messages"))[0]
        assert notice["status"] == 2 and notice["guid"] == "offline-1", notice
        assert history_rows(server, "select status, sender_id, subscriber_id from messages "
                                    "where guid = 'offline-1'") == [(2, ALICE[0], BOB[0])]
        sent_at = history_rows(server, "select dt from messages where guid = 'offline-1'")[0][0]

        bob = await log_on(server.port, BOB, settle=1.0)
        names = bob.names()
        assert names[0] == "chat_mute_list", names
        got = (await bob.expect("delivery_messages"))
        assert [(m["guid"], m["subscriber_id"], m["text"]) for m in got] == \
            [("offline-1", ALICE[0], "while you were out")], got
        delivered = (await alice.expect("delivery_messages"))[0]
        assert delivered["status"] == 3 and delivered["guid"] == "offline-1", delivered
        assert history_rows(server, "select status, dt from messages where guid = 'offline-1'") \
            == [(3, sent_at)]
        # Delivered once: the next logon brings nothing waiting.
        again = await log_on(server.port, BOB, settle=1.0)
        assert "delivery_messages" not in again.names()
    run(go())


def test_a_spoofed_author_drops_the_whole_batch(server):
    async def go():
        alice = await log_on(server.port, ALICE)
        bob = await log_on(server.port, BOB)
        await alice.send("delivery_messages", [
            text("fine", BOB[0], "a real one"),
            text("forged", BOB[0], "says bob", author_id=BOB[0])])
        assert await alice.quiet("delivery_messages")
        assert await bob.quiet("delivery_messages", wait=0.2)
        assert history_rows(server, "select count(*) from messages") == [(0,)]
    run(go())


def test_pages_have_the_capped_size_and_walk_the_chat_without_gaps(server):
    rows = [(f"h{i:03d}", 1_000 + i // 3, ALICE[0] if i % 2 else BOB[0],
             BOB[0] if i % 2 else ALICE[0]) for i in range(230)]
    with sqlite3.connect(server.data / "history.db") as db:
        db.executemany("insert into messages (guid, dt, type, author_id, sender_id, "
                       "subscriber_id, conference_tag, text_value, status) "
                       "values (?, ?, 1, ?3, ?3, ?4, '', 'x', 3)", rows)
    db.close()

    async def go():
        alice = await log_on(server.port, ALICE)
        seen, cursor, sizes = [], {}, []
        for _ in range(10):
            await alice.send("load_messages", dict(contact_id=BOB[0], limit=250,
                                                   request_id="walk", **cursor))
            while True:
                frame = await asyncio.wait_for(alice.ws.recv(), 10)
                doc = json.loads(frame)
                if "history_page" in doc:
                    break
            page, msgs = doc["history_page"], doc["delivery_messages"]
            assert page["chat_key"] == f"dm:{BOB[0]}" and page["request_id"] == "walk"
            assert page["count"] == len(msgs) and page["total_count"] == 230
            sizes.append((len(msgs), page["has_more"]))
            seen += [m["guid"] for m in reversed(msgs)]
            if not page["has_more"]:
                break
            cursor = dict(before_dt=msgs[0]["dt"], before_guid=msgs[0]["guid"])
        assert sizes == [(100, True), (100, True), (30, False)], sizes
        assert seen == [f"h{i:03d}" for i in reversed(range(230))]
    run(go())


def test_mutes_reach_every_session_of_the_user_and_come_with_the_next_logon(server):
    async def go():
        first = await log_on(server.port, ALICE)
        second = await log_on(server.port, ALICE)
        await first.send("chat_mute_update", dict(target_type="contact", target_key="1002",
                                                  muted=True, request_id="m1"))
        for client in (first, second):
            answer = await client.expect("chat_mute_update")
            assert answer == {"chat_key": "dm:1002", "muted": True, "request_id": "m1",
                              "result": 1, "target_key": "1002", "target_type": "contact"}
        third = await log_on(server.port, ALICE, settle=1.0)
        assert third.frames[0] == ("chat_mute_list", {"items": [
            {"chat_key": "dm:1002", "target_key": "1002", "target_type": "contact"}]})
    run(go())


def test_blob_test_frame_has_its_fixed_size(server):
    async def go():
        alice = await log_on(server.port, ALICE)
        await alice.send("load_blobs", [TEST_BLOB])
        while True:
            frame = await asyncio.wait_for(alice.ws.recv(), 10)
            if isinstance(frame, bytes):
                break
        assert len(frame) == 102400
        assert frame[:4] == b"\x02\x00\x00\x01" and frame[4:20] == bytes(15) + b"\x01"
        assert frame[-1] == 0 and frame[20:-1].isalnum()
        # A binary frame naming the test blob is answered with its record; another name, or a
        # frame too short to name one, is not.
        await alice.ws.send(b"\x02\x00\x00\x01" + bytes(16))
        await alice.ws.send(b"\x02\x00\x00")
        await alice.ws.send(frame[:20])
        answer = await alice.expect("delivery_blobs")
        # Frames of one connection are handled in order: an answer to the first two would
        # have come before.
        assert [f for f in alice.frames if "delivery_blobs" in ws_client.frame(*f)] == []
        assert [b["guid"] for b in answer] == [TEST_BLOB], answer
    run(go())


def test_a_conference_tag_holding_quotes_loads_normally(server):
    async def go():
        alice = await log_on(server.port, ALICE)
        bob = await log_on(server.port, BOB)
        await alice.send("delivery_messages", [dict(guid="q1", type=1, status=1,
                                                    conference_tag=QUOTED_TAG, text="hi")])
        got = await bob.expect("delivery_messages")
        assert got[0]["conference_tag"] == QUOTED_TAG
        await bob.send("load_messages", dict(conference_tag=QUOTED_TAG, limit=10))
        while True:
            doc = json.loads(await asyncio.wait_for(bob.ws.recv(), 10))
            if "history_page" in doc:
                break
        assert doc["history_page"]["chat_key"] == "conf:" + QUOTED_TAG
        assert [m["guid"] for m in doc["delivery_messages"]] == ["q1"]
        await bob.send("load_messages", dict(from_dt=1))
        sync = await bob.expect("delivery_messages")
        assert [m["guid"] for m in sync] == ["q1"]
    run(go())


def test_an_acknowledged_message_survives_kill_9(server):
    async def send_and_wait():
        alice = await log_on(server.port, ALICE)
        await alice.send("delivery_messages", [text("durable", BOB[0], "keep me")])
        notice = (await alice.expect("delivery_messages"))[0]
        assert notice["guid"] == "durable" and notice["status"] == 2
        server.proc.send_signal(signal.SIGKILL)  # at once, before any orderly close
    run(send_and_wait())
    server.proc.wait(timeout=10)
    server.proc = None
    server.out.close()
    assert history_rows(server, "select status, text_value from messages where guid = "
                                "'durable'") == [(2, "keep me")]
    server.start()

    async def bob_logs_on():
        bob = await log_on(server.port, BOB, settle=1.0)
        got = await bob.expect("delivery_messages")
        assert [(m["guid"], m["text"]) for m in got] == [("durable", "keep me")]
    run(bob_logs_on())


@pytest.fixture
def admins(seeded_server):
    """Alice, Bob and Carol may all use the administration API; only Alice and Bob are members
    of the conference, which Alice founded."""
    def seed(db):
        seed_chat(db, (ALICE, BOB), 1000, 500, "Quoted", QUOTED_TAG)
        insert_user(db, *CAROL, CAROL[0] - 1000)
        db.execute("update clients set grants = ?", (PLATFORM_ADMIN,))
    return seeded_server(seed=seed, env={"MV_JWT_SECRET": "messaging-test-secret-0123456789"})


def test_messages_posted_through_the_api_follow_the_senders_client_rules(admins):
    """The API's send_message acts as the token's user under the rules of his own client:
    no deleting or editing another user's message, no posting into a conference he is not a
    member of, and a deletion takes the linked stored content with it."""
    server = admins
    alice, bob, carol = (tokens(server, u[2], u[3])[0] for u in (ALICE, BOB, CAROL))
    _, done = upload(server, alice, b"attached bytes", 1024)
    blob = blob_id_of(done)
    link = f"see /api/storage/blobs/{blob}"

    def send(token, *messages):
        return curl_json(server, "POST", "send_message", token=token,
                         body=json.dumps({"delivery_messages": list(messages)}))

    def stored(guid):
        return history_rows(server, "select text_value from messages where guid = ?", (guid,))

    def blob_status(token):
        return storage_curl(server, "GET", f"/api/storage/blobs/{blob}", token)[0]

    ok = (200, {"code": 200, "message": "OK"})
    refused = (403, {"code": 403, "message": "Message refused"})
    room = dict(guid="room-1", type=1, status=1, conference_tag=QUOTED_TAG, text=link)
    assert send(alice, room, text("dm-1", BOB[0], "original")) == ok
    # Linked as the client's message would be: the conference's members may read the blob.
    assert blob_status(bob) == 200 and blob_status(carol) == 403

    # (who, message, reply, guid, stored): what the history refuses (an edit or re-send by
    # someone who is not the author, a receipt by someone who is not the recipient) is
    # answered as refused too, never as sent.
    cases = [
        (bob, dict(room, status=6, text=""), refused, "room-1", [(link,)]),
        (bob, dict(text("dm-1", ALICE[0], ""), status=6), refused, "dm-1", [("original",)]),
        (bob, dict(text("dm-1", ALICE[0], "bob's words"), status=5), refused, "dm-1",
         [("original",)]),
        (bob, text("dm-1", ALICE[0], "bob's re-send"), refused, "dm-1", [("original",)]),
        (carol, dict(text("dm-1", ALICE[0], ""), status=4), refused, "dm-1", [("original",)]),
        (carol, dict(room, guid="room-2", text="gatecrasher"), refused, "room-2", []),
    ]
    for token, message, reply, guid, after in cases:
        got = send(token, message)
        assert got == reply, (message, got)
        assert stored(guid) == after, message

    # A history write that fails is answered as such, and nothing of the message is stored.
    with sqlite3.connect(server.data / "history.db") as db:
        db.execute("create trigger refuse_insert before insert on messages "
                   "begin select raise(abort, 'refused by test'); end")
    db.close()
    assert send(alice, text("dm-2", BOB[0], "lost")) == (
        500, {"code": 500, "message": "Message was not stored"})
    assert stored("dm-2") == []
    with sqlite3.connect(server.data / "history.db") as db:
        db.execute("drop trigger refuse_insert")
    db.close()
    assert send(alice, text("dm-2", BOB[0], "kept")) == ok
    assert stored("dm-2") == [("kept",)]
    assert blob_status(alice) == 200

    # The author empties her message: its stored content goes with it, as from her client.
    assert send(alice, dict(room, status=6, text="")) == ok
    assert history_rows(server, "select status, text_value from messages where guid = "
                                "'room-1'") == [(6, "")]
    assert blob_status(alice) == 404


def test_a_deletion_takes_the_stored_content_only_once_it_is_stored(admins):
    """A deletion whose history write fails leaves its message as it was, and with it the
    content the message links: row and file stay, and the members still read it. The same
    batch's stored deletion takes its own content; a later stored deletion takes the rest."""
    server = admins
    alice, bob = (tokens(server, u[2], u[3])[0] for u in (ALICE, BOB))
    blobs = {guid: blob_id_of(upload(server, alice, guid.encode(), 1024)[1])
             for guid in ("kept", "taken")}
    messages = {guid: dict(guid=guid, type=1, status=1, conference_tag=QUOTED_TAG,
                           text=f"see /api/storage/blobs/{blob}") for guid, blob in blobs.items()}

    def send(*batch):
        return curl_json(server, "POST", "send_message", token=alice,
                         body=json.dumps({"delivery_messages": list(batch)}))

    def deletion(guid):
        return dict(messages[guid], status=6, text="")

    def state(guid):
        """(message status and text, the blob's row count, its file's count, bob's read)."""
        with sqlite3.connect(server.data / "storage.db") as db:
            row = db.execute("select count(*) from blobs where id = ?", (blobs[guid],)).fetchone()
        db.close()
        files = len(list((server.data / "storage").rglob(blobs[guid])))
        read = storage_curl(server, "GET", f"/api/storage/blobs/{blobs[guid]}", bob)[0]
        return (history_rows(server, "select status, text_value from messages where guid = ?",
                             (guid,)), row[0], files, read)

    def linked(guid):  # stored as delivered (3), as a conference's messages are
        return ([(3, messages[guid]["text"])], 1, 1, 200)
    gone = ([(6, "")], 0, 0, 404)

    assert send(*messages.values()) == (200, {"code": 200, "message": "OK"})
    assert (state("kept"), state("taken")) == (linked("kept"), linked("taken"))
    with sqlite3.connect(server.data / "history.db") as db:
        db.execute("create trigger refuse_delete before update on messages "
                   "when new.guid = 'kept' and new.status = 6 "
                   "begin select raise(abort, 'refused by test'); end")
    db.close()
    assert send(deletion("kept")) == (500, {"code": 500, "message": "Message was not stored"})
    assert state("kept") == linked("kept")
    assert send(deletion("kept"), deletion("taken")) == (
        200, {"code": 200, "message": "OK", "not_stored": ["kept"]})
    assert (state("kept"), state("taken")) == (linked("kept"), gone)

    with sqlite3.connect(server.data / "history.db") as db:
        db.execute("drop trigger refuse_delete")
    db.close()
    assert send(deletion("kept")) == (200, {"code": 200, "message": "OK"})
    assert state("kept") == gone


def test_a_partly_stored_batch_says_which_messages_were_not_stored(admins):
    """A batch of which some messages were stored and delivered is answered as done, with the
    guids of the others: a caller that took the batch as refused would send its stored
    messages again, and their recipients would get them twice. A batch of which nothing was
    stored keeps its refusal."""
    server = admins
    alice, bob = (tokens(server, u[2], u[3])[0] for u in (ALICE, BOB))

    def send(token, *messages):
        return curl_json(server, "POST", "send_message", token=token,
                         body=json.dumps({"delivery_messages": list(messages)}))

    def count(guid):
        return history_rows(server, "select count(*) from messages where guid = ?", (guid,))[0][0]

    assert send(alice, text("dm-1", BOB[0], "original")) == (200, {"code": 200, "message": "OK"})
    # Bob's new message is stored; his edit of Alice's message is not his to make.
    assert send(bob, text("dm-2", ALICE[0], "new"),
                dict(text("dm-1", ALICE[0], "bob's words"), status=5)) == (
        200, {"code": 200, "message": "OK", "refused": ["dm-1"]})
    assert history_rows(server, "select text_value from messages where guid in ('dm-1', 'dm-2') "
                                "order by guid") == [("original",), ("new",)]

    # A write that fails is named apart from a refusal.
    with sqlite3.connect(server.data / "history.db") as db:
        db.execute("create trigger refuse_lost before insert on messages when new.guid = 'lost' "
                   "begin select raise(abort, 'refused by test'); end")
    db.close()
    assert send(alice, text("lost", BOB[0], "gone"), text("kept", BOB[0], "here"),
                text("dm-2", BOB[0], "alice's re-send of bob's message")) == (
        200, {"code": 200, "message": "OK", "refused": ["dm-2"], "not_stored": ["lost"]})
    assert (count("lost"), count("kept")) == (0, 1)

    # Nothing of the batch stored: refused or failed as a whole, as before.
    assert send(bob, dict(text("dm-1", ALICE[0], "again"), status=5)) == (
        403, {"code": 403, "message": "Message refused"})
    assert send(alice, text("lost", BOB[0], "gone")) == (
        500, {"code": 500, "message": "Message was not stored"})
