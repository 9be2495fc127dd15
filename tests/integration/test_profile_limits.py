"""A client's own profile edits against the real server: every session is sent the edited
user's record with the avatar, so an avatar over the size limit is refused with the edit's
answer and a burst of edits by one user is cut at the per-minute limit, while the other clients
stay connected and keep being served."""
import asyncio
import collections
import json
import sqlite3

from frontend_server import seed_chat, wait_for
from ws_client import log_on, run

ALICE = (1001, "Alice", "alice", "wonderland")
BOB = (1002, "Bob", "bob", "builder")
CAROL = (1003, "Carol", "carol", "outsider")
MAX_AVATAR = 524288  # the default limit
EDITS_PER_MINUTE = 10  # the default limit


def stored_avatar(server):
    with sqlite3.connect(server.main_db) as db:
        (avatar,) = db.execute("select avatar from clients where id = ?", (ALICE[0],)).fetchone()
    db.close()
    return avatar or ""


def edit(avatar):
    return dict(action=2, avatar=avatar)


async def still_served(client, tag):
    """A command of the client is answered: the connection is open and served."""
    await client.send("load_messages", dict(contact_id=ALICE[0], limit=1, request_id=tag))
    while True:
        doc = json.loads(await asyncio.wait_for(client.ws.recv(), 30))
        if "history_page" in doc:
            return doc["history_page"]["request_id"] == tag


def test_avatars_over_the_limit_and_bursts_of_edits_are_refused(seeded_server):
    server = seeded_server(seed=lambda db: seed_chat(db, (ALICE, BOB, CAROL), 1000, 500,
                                                     "Profiles", "profiles-room"))

    async def go():
        alice = await log_on(server.port, ALICE)
        others = [await log_on(server.port, u) for u in (BOB, CAROL)]

        # One byte over the limit: refused in the answer's usual shape, nothing stored.
        await alice.ws.send(json.dumps({"user_update_request": edit("a" * (MAX_AVATAR + 1))}))
        refused = await alice.expect("user_update_response")
        assert refused == {"action": 2, "result": 7,
                           "message": f"Avatar too large (at most {MAX_AVATAR} bytes)"}, refused
        assert stored_avatar(server) == ""

        # A burst of edits at the limit's size: as many as a minute allows are applied, the
        # rest answered "busy" at once.
        burst = EDITS_PER_MINUTE + 5
        for i in range(burst):
            await alice.ws.send(json.dumps({"user_update_request": edit(
                chr(ord("a") + i) * MAX_AVATAR)}))
        results = collections.Counter()
        messages = set()
        for _ in range(burst):
            answer = await alice.expect("user_update_response", timeout=60)
            results[answer["result"]] += 1
            messages.add(answer.get("message", ""))
        assert results == {1: EDITS_PER_MINUTE, 6: burst - EDITS_PER_MINUTE}, results
        assert messages == {"", "Too many profile changes"}, messages
        assert wait_for(lambda: "profile changes refused" in server.log, timeout=10)
        assert len(stored_avatar(server)) == MAX_AVATAR

        for client, tag in zip(others, ("bob", "carol")):
            assert await still_served(client, tag), tag
        assert "slow consumer" not in server.log
    run(go())


def test_a_profile_change_the_database_refuses_is_answered_so_and_sent_to_nobody(seeded_server):
    from test_admin_whole_saves import refusing

    def seed(db):
        seed_chat(db, (ALICE, BOB, CAROL), 1000, 500, "Profiles", "profiles-room")
        # All in the base group (1, made by the schema): each sees the others' records.
        for user in (ALICE, BOB, CAROL):
            db.execute("insert into client_groups (client_id, group_id) values (?, 1)",
                       (user[0],))

    server = seeded_server(seed=seed)

    def stored_name():
        with sqlite3.connect(server.main_db) as db:
            (name,) = db.execute("select name from clients where id = ?", (ALICE[0],)).fetchone()
        db.close()
        return name

    async def contact_lists_before_answer(client):
        """The contact lists the client was sent before the answer to a command it sends now:
        whatever the server queued for it earlier comes first."""
        await client.send("group_list", {})
        await client.expect("group_list", timeout=30)
        lists = [body for name, body in client.frames if name == "contact_list"]
        client.frames.clear()
        return lists

    async def go():
        alice = await log_on(server.port, ALICE)
        bob = await log_on(server.port, BOB)
        await bob.expect("contact_list")  # the logon's own list
        bob.frames.clear()

        with refusing(server, "clients", "update"):
            await alice.send("user_update_request", dict(action=2, name="Alicia", bio="new"))
            refused = await alice.expect("user_update_response")
            assert refused == {"action": 2, "result": 8,
                               "message": "The change could not be stored"}, refused
            assert await contact_lists_before_answer(bob) == []
        assert stored_name() == "Alice"

        await alice.send("user_update_request", dict(action=2, name="Alicia", bio="new"))
        assert (await alice.expect("user_update_response"))["result"] == 1
        told = await contact_lists_before_answer(bob)
        assert any(m["id"] == ALICE[0] and m["name"] == "Alicia"
                   for body in told for m in body["members"]), told
        assert stored_name() == "Alicia"
    run(go())
