"""What one logged-on client can make the server do with chat messages, against the real
server: a message written to be the hardest markup for a notice's text does not hold up other
users' commands; every history answer is a page of bounded rows and bytes that the client
continues below its oldest message, each message arriving once and only the messages an answer
carries being marked delivered; a message over the size limit is refused."""
import asyncio
import json
import sqlite3
import time

import pytest
from cryptography.hazmat.primitives.asymmetric import ec

from frontend_server import seed_chat, wait_for
from test_push import push_env
from ws_client import log_on, run

ALICE = (1001, "Alice", "alice", "wonderland")
BOB = (1002, "Bob", "bob", "builder")
CAROL = (1003, "Carol", "carol", "outsider")
ROOM = "limits-room"


def seed(db):
    seed_chat(db, (ALICE, BOB, CAROL), 1000, 500, "Limits", ROOM)


def text(guid, to, words):
    return dict(guid=guid, type=1, status=1, subscriber_id=to, text=words)


def history(server, sql, args=()):
    with sqlite3.connect(server.data / "history.db") as db:
        rows = db.execute(sql, args).fetchall()
    db.close()
    return rows


def insert_messages(server, rows):
    """rows: (guid, dt, sender, subscriber, tag, text, status)."""
    with sqlite3.connect(server.data / "history.db", timeout=10) as db:
        db.executemany("insert into messages (guid, dt, type, author_id, sender_id, "
                       "subscriber_id, conference_tag, text_value, status) "
                       "values (?1, ?2, 1, ?3, ?3, ?4, ?5, ?6, ?7)", rows)
    db.close()


# --- the text of a notice ---------------------------------------------------------------------

# Lines of link openers without an end: the markup reader of a notice once spent seconds of an
# I/O thread on each such message.
BRACKETS = "\n".join(["[" * 2000] * 100)


@pytest.mark.parametrize("push", [False, True], ids=["push off", "push on"])
def test_a_message_of_unclosed_markup_does_not_hold_up_other_users(seeded_server, push):
    env = push_env(ec.generate_private_key(ec.SECP256R1()), None) if push else {}
    server = seeded_server(seed=seed, env=env)

    async def go():
        # Two sessions of Alice write at once, so that both I/O threads of the server (the
        # tests run it with two) read such a message; Bob is offline, so that with push on a
        # notice is made for him.
        writers = [await log_on(server.port, ALICE) for _ in range(2)]
        carol = await log_on(server.port, CAROL)
        for i, w in enumerate(writers):
            await w.send("delivery_messages", [text(f"brackets-{i}", BOB[0], BRACKETS)])
        # No event tells that the server has begun on the messages: their frames are on the
        # wire, and the server reads them before Carol's.
        await asyncio.sleep(0.3)
        started = time.monotonic()
        await carol.send("load_messages", dict(contact_id=ALICE[0], limit=1, request_id="c"))
        while True:
            doc = json.loads(await asyncio.wait_for(carol.ws.recv(), 30))
            if "history_page" in doc:
                break
        waited = time.monotonic() - started
        assert doc["history_page"]["request_id"] == "c"
        assert waited < 2.0, f"Carol's command waited {waited:.2f} s"
        # The messages themselves were taken, stored and acknowledged.
        for i, w in enumerate(writers):
            notice = (await w.expect("delivery_messages", timeout=30,
                                     test=lambda b, i=i: b[0]["guid"] == f"brackets-{i}"))[0]
            assert notice["status"] == 2, notice
    run(go())
    assert history(server, "select count(*) from messages where text_value = ?",
                   (BRACKETS,)) == [(2,)]


# --- history answers are pages -----------------------------------------------------------------

PAGE_ROWS = 40
PAGE_BYTES = 64 * 1024
LIMITS = {"MV_MESSAGING_LOAD_MAX_ROWS": str(PAGE_ROWS),
          "MV_MESSAGING_LOAD_MAX_BYTES": str(PAGE_BYTES)}


def chat_rows(count, first_dt=2_000):
    """Messages of Alice's chats: with Bob both ways, with Carol, and in the room; three share
    each second; every seventh is 6 KB long, so that the bytes also end pages."""
    rows = []
    for i in range(count):
        kind = i % 4
        sender, subscriber, tag = [(ALICE[0], BOB[0], ""), (BOB[0], ALICE[0], ""),
                                   (CAROL[0], ALICE[0], ""), (BOB[0], 0, ROOM)][kind]
        words = ("long " * 1200) if i % 7 == 0 else f"message {i}"
        rows.append((f"m{i:04d}", first_dt + i // 3, sender, subscriber, tag, words, 3))
    return rows


async def walk(client, request):
    """Every answer of a load continued below the oldest message of each; the guids newest
    first, and each answer's (count, has_more, bytes)."""
    seen, answers = [], []
    cursor = {}
    for _ in range(100):
        await client.send("load_messages", dict(request, **cursor))
        while True:
            frame = await asyncio.wait_for(client.ws.recv(), 30)
            doc = json.loads(frame)
            if "delivery_messages" in doc:
                break
        msgs = doc["delivery_messages"]
        page = doc.get("history_page")
        answers.append((len(msgs), page and page["has_more"], len(frame)))
        seen += [m["guid"] for m in reversed(msgs)]
        if not page or not page["has_more"]:
            return seen, answers
        assert page["count"] == len(msgs)
        cursor = dict(before_dt=msgs[0]["dt"], before_guid=msgs[0]["guid"])
    raise AssertionError("the pages never ended")


def test_history_larger_than_an_answer_comes_in_pages_each_message_once(seeded_server):
    server = seeded_server(seed=seed, env=LIMITS)
    rows = chat_rows(300)
    insert_messages(server, rows)
    # Newest first, and among messages of one second the later row first.
    expected = [r[0] for _, r in sorted(enumerate(rows), key=lambda e: (e[1][1], e[0]),
                                        reverse=True)]

    async def go():
        alice = await log_on(server.port, ALICE, settle=0.5)
        for name, request in [("full", dict(request_id="full")),
                              ("synchronising", dict(from_dt=1, request_id="sync"))]:
            seen, answers = await walk(alice, request)
            assert seen == expected, name
            assert len(answers) > 300 // PAGE_ROWS, (name, answers)
            for count, more, size in answers[:-1]:
                assert more and 1 <= count <= PAGE_ROWS, (name, answers)
                assert size <= PAGE_BYTES + 16 * 1024, (name, answers)
            assert answers[-1][1] is False, (name, answers)
        # Pages of one chat also end at the bytes, and go on without gaps.
        seen, answers = await walk(alice, dict(contact_id=BOB[0], limit=100, request_id="dm"))
        bob_chat = [g for g in expected if int(g[1:]) % 4 in (0, 1)]
        assert seen == bob_chat
        assert any(count < 100 for count, more, _ in answers if more), answers
    run(go())


def test_only_the_messages_an_answer_carries_are_marked_delivered(seeded_server):
    server = seeded_server(seed=seed, env=LIMITS)

    async def go():
        alice = await log_on(server.port, ALICE, settle=0.5)
        # Written while Alice is online, so that no logon takes them: Bob's messages that wait
        # for her, more than one answer holds.
        insert_messages(server, [(f"w{i:03d}", 3_000 + i, BOB[0], ALICE[0], "", f"waiting {i}", 2)
                                 for i in range(100)])
        await alice.send("load_messages", dict(request_id="first"))
        while True:
            doc = json.loads(await asyncio.wait_for(alice.ws.recv(), 30))
            if "history_page" in doc:
                break
        carried = {m["guid"] for m in doc["delivery_messages"]}
        assert doc["history_page"]["has_more"] is True and len(carried) == PAGE_ROWS
        assert all(m["status"] == 3 for m in doc["delivery_messages"])
        marked = {g for (g,) in history(server, "select guid from messages where status = 3")}
        assert marked == carried
        assert history(server, "select count(*) from messages where status = 2") == \
            [(100 - PAGE_ROWS,)]
    run(go())


def test_a_logon_takes_the_waiting_messages_an_answer_holds(seeded_server):
    server = seeded_server(seed=seed, env=LIMITS)
    # 30 waiting messages of 8 KB: more bytes than one answer holds.
    insert_messages(server, [(f"p{i:03d}", 4_000 + i, BOB[0], ALICE[0], "", "x" * 8192, 2)
                             for i in range(30)])

    async def go():
        alice = await log_on(server.port, ALICE)
        got = await alice.expect("delivery_messages")
        assert 1 <= len(got) < 30 and sum(len(m["text"]) for m in got) <= PAGE_BYTES
        # The newest, oldest first; only they are marked.
        assert [m["guid"] for m in got] == [f"p{i:03d}" for i in range(30 - len(got), 30)]
        assert {g for (g,) in history(server, "select guid from messages where status = 3")} \
            == {m["guid"] for m in got}
    run(go())


# --- the size of a message ---------------------------------------------------------------------

def test_a_message_over_the_size_limit_is_refused(seeded_server):
    server = seeded_server(seed=seed, env={"MV_MESSAGING_MAX_MESSAGE_BYTES": "65536"})

    async def go():
        alice = await log_on(server.port, ALICE)
        bob = await log_on(server.port, BOB)
        cases = [("at the limit", dict(text="a" * 65536), True),
                 ("one byte over", dict(text="a" * 65537), False),
                 ("over with its preview", dict(text="a" * 60000, preview="p" * 6000), False)]
        for name, fields, taken in cases:
            guid = name.replace(" ", "-")
            await alice.send("delivery_messages", [dict(text(guid, BOB[0], ""), **fields)])
            if taken:
                notice = (await alice.expect("delivery_messages"))[0]
                assert notice["guid"] == guid, name
                assert (await bob.expect("delivery_messages"))[0]["guid"] == guid, name
            else:
                assert wait_for(lambda: f"Message too large (guid: {guid}" in server.log,
                                timeout=10), name
                assert await alice.quiet("delivery_messages", wait=0.3), name
                assert await bob.quiet("delivery_messages", wait=0.3), name
            assert history(server, "select count(*) from messages where guid = ?",
                           (guid,)) == [(1 if taken else 0,)], name
    run(go())
