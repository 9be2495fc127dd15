"""A conference's chat stays with its people, against the real server and its real history,
storage and main databases: once a tag is freed (its stored conference deleted or renamed, its
temporary conference ended), a new conference under the tag, temporary or stored, made by
somebody else, starts with an empty chat: its people cannot load the old messages, download
what they linked or delete them; a renamed conference keeps its chat under its new tag. And a
stored conference that takes the tag of a temporary one before its creator has joined never
takes in that creator's join."""
import asyncio
import json
import sqlite3

import pytest

from frontend_server import async_wait_for, seed_rows
from test_conference_ws import log_on
from test_storage import blob_id_of, curl, upload
from ws_client import access_token, run

ALICE = (5001, "Alice", "alice", "alice-password", 5001, 1)  # may create conferences
BOB = (5002, "Bob", "bob", "bob-password", 5002, 1)  # may create conferences
CAROL = (5003, "Carol", "carol", "carol-password", 5003, 0)
SECRET = "tag-reuse-test-secret-0123456789abcdef"


@pytest.fixture
def server(seeded_server):
    return seeded_server(seed=lambda db: seed_rows(db, users=[ALICE, BOB, CAROL]),
                         env={"MV_JWT_SECRET": SECRET})


def stored(server, guid):
    """(status, conference_tag) of a message in the history database; None when absent."""
    with sqlite3.connect(server.data / "history.db") as db:
        row = db.execute("select status, conference_tag from messages where guid = ?",
                         (guid,)).fetchone()
    db.close()
    return row


def conference(tag, founder, members, cid=0):
    return {"id": cid, "tag": tag, "name": tag.title(), "founder_id": founder[0],
            "members": [{"id": m[0]} for m in members]}


async def update(client, action, record):
    await client.send("conference_update_request", {"action": action, "conference": record})
    return await client.expect("conference_update_response")


async def create_temp(client, tag):
    await client.send("create_temp_conference", {"tag": tag})
    return (await client.expect("create_temp_conference"))["tag"]


async def join(client, tag):
    await client.send("connect_to_conference_request", {"tag": tag})
    return (await client.expect("connect_to_conference_response"))["result"]


async def post(server, client, tag, guid, text):
    await client.send("delivery_messages", [dict(guid=guid, type=1, status=1, conference_tag=tag,
                                                 text=text)])
    await async_wait_for(lambda: stored(server, guid) is not None)


async def chat_page(client, tag):
    """(total_count, guids) of the first history page of the conference chat."""
    await client.send("load_messages", {"conference_tag": tag, "limit": 50})
    while True:
        name, body = await asyncio.wait_for(_raw(client), 15)
        if name == "history_page":
            return body["history_page"]["total_count"], [
                m["guid"] for m in body.get("delivery_messages", [])]


async def _raw(client):
    doc = json.loads(await client.ws.recv())
    return ("history_page" if "history_page" in doc else next(iter(doc))), doc


async def free_by_delete(alice, tag, cid):
    assert (await update(alice, 3, conference(tag, ALICE, [ALICE, BOB], cid)))["result"] == 1


async def free_by_rename(alice, tag, cid):
    renamed = conference(tag + "-renamed", ALICE, [ALICE, BOB], cid)
    assert (await update(alice, 2, renamed))["result"] == 1


async def taken_by_carol(server, carol, bob, tag):
    """Carol's own temporary conference under the tag, once it is free."""
    async def made():
        return await create_temp(carol, tag) == tag
    for _ in range(100):
        if await made():
            break
        await asyncio.sleep(0.1)
    else:
        raise AssertionError(f"{tag} never came free")


async def taken_by_bob(server, carol, bob, tag):
    """A stored conference of Bob's with Carol on its list."""
    made = await update(bob, 1, conference(tag, BOB, [BOB, CAROL]))
    assert made["result"] == 1, made


# How the tag is freed, and who makes the next conference under it.
CASES = [
    ("stored-deleted", free_by_delete, taken_by_carol),
    ("stored-renamed", free_by_rename, taken_by_carol),
    ("temp-ended", None, taken_by_carol),
    ("stored-deleted-then-stored", free_by_delete, taken_by_bob),
]


def test_a_new_conference_under_a_freed_tag_starts_with_an_empty_chat(server):
    alice_token, bob_token, carol_token = (access_token(server, u) for u in (ALICE, BOB, CAROL))

    async def go():
        alice, bob, carol = [await log_on(server.port, u) for u in (ALICE, BOB, CAROL)]
        seen = {}
        for name, free, take in CASES:
            tag, guid = f"board-{name}", f"msg-{name}"
            blob = blob_id_of(upload(server, alice_token, name.encode(), 1024)[1])
            if free is None:
                # A temporary chat that ends when its last participant leaves.
                assert await create_temp(alice, tag) == tag
                assert await join(alice, tag) == 1
                await post(server, alice, tag, guid, f"see /api/storage/blobs/{blob}")
                await alice.send("disconnect_from_conference", {})
            else:
                made = await update(alice, 1, conference(tag, ALICE, [ALICE, BOB]))
                assert made["result"] == 1, made
                await post(server, alice, tag, guid, f"see /api/storage/blobs/{blob}")
                assert curl(server, "GET", f"/api/storage/blobs/{blob}", bob_token)[0] == 200
                await free(alice, tag, made["id"])
            await take(server, carol, bob, tag)
            assert await join(carol, tag) == 1
            page = await chat_page(carol, tag)
            download = curl(server, "GET", f"/api/storage/blobs/{blob}", carol_token)[0]
            # Carol, founder of her own conference under the tag, deletes what she finds there.
            await carol.send("delivery_messages", [dict(guid=guid, type=1, status=6,
                                                        conference_tag=tag)])
            await asyncio.sleep(0.5)
            await carol.send("disconnect_from_conference", {})
            seen[name] = {"page": page, "download": download,
                          "kept": (stored(server, guid) or (6,))[0] != 6,
                          "alice reads it": curl(server, "GET", f"/api/storage/blobs/{blob}",
                                                 alice_token)[0]}
            if free is free_by_rename:
                seen[name]["renamed chat"] = await chat_page(bob, tag + "-renamed")
                seen[name]["bob reads it"] = curl(server, "GET", f"/api/storage/blobs/{blob}",
                                                  bob_token)[0]
        for c in (alice, bob, carol):
            await c.close()
        return seen

    seen = run(go(), timeout=180)
    for name, _, _ in CASES:
        assert seen[name]["page"] == (0, []), (name, seen[name])
        assert seen[name]["download"] == 403, (name, seen[name])
        assert seen[name]["kept"], (name, seen[name])
        assert seen[name]["alice reads it"] == 200, (name, seen[name])
    # The renamed conference keeps its chat and attachments for its own members.
    renamed = seen["stored-renamed"]
    assert renamed["renamed chat"] == (1, ["msg-stored-renamed"]), renamed
    assert renamed["bob reads it"] == 200, renamed
    assert "could not be set aside" not in server.log


def test_the_creator_of_a_temporary_conference_never_joins_the_stored_one_that_took_its_tag(
        server):
    async def go():
        alice, bob, carol = [await log_on(server.port, u) for u in (ALICE, BOB, CAROL)]
        assert await create_temp(carol, "grab") == "grab"
        # Before Carol joins, Alice saves an open stored conference under the tag.
        made = await update(alice, 1, conference("grab", ALICE, []))
        joins = {"carol": await join(carol, "grab"), "alice": await join(alice, "grab"),
                 "bob": await join(bob, "grab")}
        for c in (alice, bob, carol):
            await c.close()
        return made, joins
    made, joins = run(go())
    assert made["result"] == 1, made
    # Carol's client asked for her own conference: she is kept out; the conference itself is
    # open to everybody else.
    assert joins == {"carol": 3, "alice": 1, "bob": 1}, joins
