"""Users, groups and contacts against the real server: the lists a logon brings (group tree with
its named roots, contact list with avatar deltas), presence, restricted search, profile changes
reaching every session whose contact list shows the user, a restricted user told of, reaching
and inviting into his conferences only whom his list shows (unless answering), a 5,000-user
directory at logon, and a single-sign-on principal new to the server registered against a real
KDC."""
import asyncio
import base64
import functools
import hashlib
import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import time

import pytest
import websockets

from frontend_server import free_port
from ws_client import body_of, drain, log_on, logon_answer, name_of, recv_until, settled_logon

SOURCE = pathlib.Path(os.environ.get("MV_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
CAROL_AVATAR = "data:image/png;base64," + "QUJD" * 50
PLATFORM_OWNER = 0x100000

# id, name as stored (escaped), login, password, number, groups
USERS = [
    (1001, "Alice", "alice", "alice-pw", 1, [1]),
    (1002, "O&apos;Brien", "bob", "bob-pw", 2, [11]),
    (1003, "Carol", "carol", "carol-pw", 3, [10]),
    (1004, "Dave", "dave", "dave-pw", 4, [1]),
    (1005, "Erin", "erin", "erin-pw", 5, [11]),
]


def run(coro, timeout=120):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def seed(db, users=USERS):
    # Group 1 is the base group the schema makes ('main', grants NULL).
    db.execute("insert into groups (id, parent_id, tag, name, grants) values "
               "(10, 1, 'sales', 'Sales', 0), (11, 10, 'team', 'Team', 1)")
    for uid, name, login, password, number, groups in users:
        db.execute("insert into clients (id, name, login, password, number, grants, type) "
                   "values (?, ?, ?, ?, ?, 1, 1)", (uid, name, login, password, number))
        db.execute("insert into groups (parent_id, tag, name, grants, owner_id) "
                   "values (0, ?, ?, 2, ?)", (login, name, uid))
        private = db.execute("select last_insert_rowid()").fetchone()[0]
        for g in groups + [private]:
            db.execute("insert into client_groups (client_id, group_id) values (?, ?)", (uid, g))
    db.execute("update clients set avatar = ? where id = 1003", (CAROL_AVATAR,))


@pytest.fixture
def server(seeded_server):
    return seeded_server(seed=seed)


QUIET = 0.7  # seconds without a frame after which a client has all there was
# A logon with the frames that come with it, on a socket that takes frames up to 4 MiB.
logon = functools.partial(settled_logon, quiet=QUIET, max_size=4 * 1024 * 1024)


def members_of(frames):
    out = {}
    for f in frames:
        if name_of(f) == "contact_list":
            for m in body_of(f)["members"]:
                out[m["id"]] = m
    return out


def test_logon_brings_the_group_tree_and_contacts_and_tells_others(server):
    async def go():
        alice, _ = await logon(server.port, "alice", "alice-pw")
        before = int(time.time())
        dave, frames = await logon(server.port, "dave", "dave-pw")
        seen_by_alice = await drain(alice, QUIET)
        await alice.close()
        await dave.close()
        return frames, seen_by_alice, before
    frames, seen_by_alice, before = run(go())
    names = [name_of(f) for f in frames]
    assert names.index("group_list") < names.index("contact_list"), names

    groups = body_of(next(f for f in frames if name_of(f) == "group_list"))
    roots = {g["id"]: g["name"] for g in groups if g.get("parent_id") == 0}
    assert roots[1] == "Контакты компании"
    own = [g for g in groups if g.get("grants") == 2]
    assert [g["owner_id"] for g in own] == [1004], "only his own personal list"
    assert roots[own[0]["id"]] == "Личные контакты"
    assert {10, 11} <= {g["id"] for g in groups}
    assert all("password" not in g for g in groups)

    members = members_of(frames)
    assert set(members) == {1001, 1002, 1003, 1004, 1005}
    assert members[1002]["name"] == "O'Brien", "sent unescaped"
    assert members[1001]["state"] == 2 and members[1003]["state"] == 1
    assert "grants" in members[1004] and "grants" not in members[1001]

    notices = [body_of(f) for f in seen_by_alice if name_of(f) == "change_contact_state"]
    assert any(n["id"] == 1004 and n["state"] == 2 and n["last_seen"] >= before
               for n in notices), seen_by_alice
    with sqlite3.connect(server.main_db) as db:
        last_seen = db.execute("select last_seen from clients where id = 1004").fetchone()[0]
    db.close()
    assert last_seen >= before


def test_known_avatar_hashes_leave_the_avatar_out(server):
    digest = hashlib.sha256(CAROL_AVATAR.encode()).hexdigest()

    async def go():
        known, known_frames = await logon(server.port, "alice", "alice-pw",
                                          avatar_hashes={"1003": digest})
        stale, stale_frames = await logon(server.port, "dave", "dave-pw",
                                          avatar_hashes={"1003": "0" * 64})
        await known.close()
        await stale.close()
        return members_of(known_frames), members_of(stale_frames)
    known, stale = run(go())
    assert "avatar" not in known[1003] and "avatar_hash" not in known[1003]
    assert stale[1003]["avatar"] == CAROL_AVATAR and stale[1003]["avatar_hash"] == digest


def test_restricted_search_sees_only_its_subtree_and_quotes_work(server):
    async def go():
        bob, bob_frames = await logon(server.port, "bob", "bob-pw")
        await bob.send(json.dumps({"search_contact": {"query": ""}}))
        bob_search = await recv_until(bob, "contact_list")
        alice, _ = await logon(server.port, "alice", "alice-pw")
        await alice.send(json.dumps({"search_contact": {"query": "o'br"}}))
        alice_search = await recv_until(alice, "contact_list")
        await bob.close()
        await alice.close()
        return bob_frames, bob_search, alice_search
    bob_frames, bob_search, alice_search = run(go())
    assert set(members_of(bob_frames)) == {1002, 1005}
    assert set(members_of(bob_search)) == {1002, 1005}
    assert [m["id"] for m in body_of(alice_search[-1])["members"]] == [1002]
    # A restricted user's tree starts at his own groups.
    groups = body_of(next(f for f in bob_frames if name_of(f) == "group_list"))
    assert 1 not in {g["id"] for g in groups} and 11 in {g["id"] for g in groups}


def test_profile_changes_reach_every_session_and_credentials_need_the_current_password(server):
    async def go():
        alice, _ = await logon(server.port, "alice", "alice-pw")
        dave, _ = await logon(server.port, "dave", "dave-pw")
        await drain(alice, QUIET)
        await dave.send(json.dumps({"user_update_request": {"action": 2, "name": "David",
                                                            "password": "new-pw"}}))
        refused = await recv_until(dave, "user_update_response")
        await dave.send(json.dumps({"user_update_request": {
            "action": 2, "name": "David", "password": "new-pw", "current_password": "dave-pw"}}))
        done = await recv_until(dave, "user_update_response")
        seen = await drain(alice, 1.5)
        await alice.close()
        await dave.close()
        again, _ = await logon(server.port, "dave", "new-pw")
        await again.close()
        return refused, done, seen
    refused, done, seen = run(go())
    assert body_of(refused[-1])["result"] == 5
    assert body_of(done[-1])["result"] == 1
    assert members_of(seen)[1004]["name"] == "David"
    with sqlite3.connect(server.main_db) as db:
        stored = db.execute("select password from clients where id = 1004").fetchone()[0]
    db.close()
    assert stored.startswith("$argon2id$")


def test_wrong_current_passwords_ban_the_address(server):
    """The current password of a credentials change is guessed as a logon's is: five wrong ones
    from one address ban it, so that the right one from there is refused unchecked (result 6),
    and so is the user's next logon from there."""
    async def go():
        dave, _ = await logon(server.port, "dave", "dave-pw")
        results = []
        for current in [f"guess-{i}" for i in range(5)] + ["dave-pw"]:
            await dave.send(json.dumps({"user_update_request": {
                "action": 2, "name": "Dave", "password": "new-pw", "current_password": current}}))
            results.append(body_of((await recv_until(dave, "user_update_response"))[-1])["result"])
        await dave.close()
        return results, (await logon_answer(server.port, login="dave", password="dave-pw"))
    results, again = run(go())
    assert results == [5] * 5 + [6], results
    assert again["result"] == 7, again


def test_a_profile_change_reaches_only_the_viewers_whose_lists_show_its_user(server):
    """Bob's limited group shows him only its own members: Dave's new profile stays away from
    him, as Dave stays out of his search, while Erin's reaches him; Alice, in the base group,
    gets both."""
    # editor login, password, id, who receives the record
    edits = [("dave", "dave-pw", 1004, {"alice"}), ("erin", "erin-pw", 1005, {"alice", "bob"})]

    async def go():
        viewers = {"bob": (await logon(server.port, "bob", "bob-pw"))[0],
                   "alice": (await logon(server.port, "alice", "alice-pw"))[0]}
        await viewers["bob"].send(json.dumps({"search_contact": {"query": "Dave"}}))
        search = await recv_until(viewers["bob"], "contact_list")
        for login, password, uid, _ in edits:
            ws, _ = await logon(server.port, login, password)
            await ws.send(json.dumps({"user_update_request": {
                "action": 2, "phone": f"+7 900 {uid}", "email": f"{login}@example.org",
                "bio": f"{login}'s bio"}}))
            assert body_of((await recv_until(ws, "user_update_response"))[-1])["result"] == 1
            await ws.close()
        # The last edit's record comes after any earlier one: each was written to every
        # receiving session before its editor was answered.
        seen = {}
        for name, ws in viewers.items():
            frames = []
            while edits[-1][2] not in members_of(frames):
                frames.append(await asyncio.wait_for(ws.recv(), 15))
            seen[name] = members_of(frames)
            await ws.close()
        return search, seen
    search, seen = run(go())
    assert body_of(search[-1])["members"] == []
    for login, _, uid, receivers in edits:
        for viewer, members in seen.items():
            assert (uid in members) == (viewer in receivers), (login, viewer, members.get(uid))
            if viewer in receivers:
                assert (members[uid]["phone"], members[uid]["bio"]) == (
                    f"+7 900 {uid}", f"{login}'s bio")


def test_a_restricted_user_is_told_of_and_reaches_only_whom_his_list_shows(server):
    """Bob's limited group shows him only Erin. He is told of her coming and going and not of
    Carol's or Dave's, and may ring and write to her only; Alice, in the base group, is told of
    everyone. Who is outside his view still reaches him, and then Bob may answer: ring Carol back
    while her ring lasts, reply to Dave once Dave has written to him."""
    alice_u, bob_u, carol_u, dave_u, erin_u = USERS

    def message(guid, to):
        return [dict(guid=guid, type=1, status=1, subscriber_id=to, text=guid)]

    def holds(guid):
        return lambda batch: any(m["guid"] == guid for m in batch)

    def stored(guid):
        with sqlite3.connect(server.data / "history.db") as db:
            count = db.execute("select count(*) from messages where guid = ?", (guid,)).fetchone()
        db.close()
        return count[0]

    async def go():
        bob = await log_on(server.port, bob_u, settle=QUIET)
        alice = await log_on(server.port, alice_u, settle=QUIET)
        for u in (carol_u, dave_u, erin_u):
            passing = await log_on(server.port, u, settle=QUIET)
            await passing.send("disconnect", {})  # gone at once, not after a stale period
            await passing.close()
        # Alice is told of everyone: once she was told that the last one left, Bob has been
        # sent all he is to be told.
        told_alice = set()
        while not {(uid, 1) for uid in (1003, 1004, 1005)} <= told_alice:
            notice = await alice.expect("change_contact_state")
            told_alice.add((notice["id"], notice["state"]))
        await bob.drain(QUIET)
        told_bob = {(b["id"], b["state"]) for n, b in bob.frames if n == "change_contact_state"}

        carol, dave, erin = [await log_on(server.port, u, settle=QUIET)
                             for u in (carol_u, dave_u, erin_u)]
        # Calls: by number or name, Dave is not there for Bob; Erin is rung.
        for name in ("4", "Dave"):
            await bob.send("call_request", {"name": name, "type": 1})
            assert await bob.expect("call_response") == {
                "id": 0, "connection_id": 0, "name": name, "type": 2, "time_limit": 0}
        await bob.send("call_request", {"name": "Erin", "type": 1})
        await erin.expect("call_request", lambda b: b["id"] == bob_u[0] and b["type"] == 1)
        # Carol rings Bob: while her ring lasts he may ring her back, and answer her.
        await bob.send("call_request", {"name": "Carol", "type": 1})
        assert (await bob.expect("call_response"))["id"] == 0, "not yet"
        await carol.send("call_request", {"name": "2", "type": 1})
        ring = await bob.expect("call_request", lambda b: b["id"] == carol_u[0])
        await bob.send("call_request", {"name": "Carol", "type": 1})
        await carol.expect("call_request", lambda b: b["id"] == bob_u[0])
        await bob.send("call_response", {"id": carol_u[0], "connection_id": ring["connection_id"],
                                         "type": 3})
        assert (await carol.expect("call_response"))["id"] == bob_u[0]

        # Messages: none to Dave, one to Erin; once Dave wrote, Bob's reply reaches him.
        await bob.send("delivery_messages", message("to-dave", dave_u[0]))
        await bob.send("delivery_messages", message("to-erin", erin_u[0]))
        await erin.expect("delivery_messages", holds("to-erin"))
        await dave.send("delivery_messages", message("from-dave", bob_u[0]))
        await bob.expect("delivery_messages", holds("from-dave"))
        await bob.send("delivery_messages", message("reply", dave_u[0]))
        await dave.expect("delivery_messages", holds("reply"))
        assert not any(holds("to-dave")(b) for n, b in dave.frames if n == "delivery_messages")
        assert "call_request" not in dave.names(), dave.frames
        for c in (alice, bob, carol, dave, erin):
            await c.close()
        return told_bob, told_alice

    told_bob, told_alice = run(go())
    assert told_bob == {(1005, 2), (1005, 1)}, told_bob
    assert told_alice == {(uid, state) for uid in (1003, 1004, 1005) for state in (1, 2)}
    assert stored("to-dave") == 0 and stored("reply") == 1


def test_a_restricted_users_receipts_and_typing_reach_only_whom_his_list_shows(server):
    """Bob's limited group shows him only Erin. A read receipt or a deletion names a message the
    history holds: under a guid it does not hold, neither is stored (a receipt would otherwise
    reach Dave as a new message, text and all). His typing notices follow the rule of his
    messages: Erin is told, Dave is not."""
    bob_u, dave_u, erin_u = USERS[1], USERS[3], USERS[4]

    def stored(guid):
        with sqlite3.connect(server.data / "history.db") as db:
            count = db.execute("select count(*) from messages where guid = ?", (guid,)).fetchone()
        db.close()
        return count[0]

    def typing(to):
        return dict(guid="", type=11, status=1, subscriber_id=to, text="")

    def about(guid):
        return lambda batch: any(m["guid"] == guid for m in batch)

    def typing_from(user):
        return lambda batch: any(m["type"] == 11 and m["sender_id"] == user[0] for m in batch)

    async def go():
        bob, dave, erin = [await log_on(server.port, u, settle=QUIET)
                           for u in (bob_u, dave_u, erin_u)]
        for status in (4, 6):  # read, deleted
            guid = f"unknown-{status}"
            await bob.send("delivery_messages", [dict(guid=guid, type=1, status=status,
                                                      subscriber_id=dave_u[0], text="psst")])
        await bob.send("delivery_messages", [typing(dave_u[0])])
        await bob.send("delivery_messages", [typing(erin_u[0])])
        await erin.expect("delivery_messages", typing_from(bob_u))
        # Bob's frames are handled in order: what Dave was sent, he was sent before Erin's.
        await dave.drain(QUIET)
        told_dave = [b for n, b in dave.frames if n == "delivery_messages"]
        for c in (bob, dave, erin):
            await c.close()
        return told_dave

    told_dave = run(go())
    assert not any(typing_from(bob_u)(b) for b in told_dave), told_dave
    assert not any(about(f"unknown-{s}")(b) for s in (4, 6) for b in told_dave), told_dave
    assert stored("unknown-4") == 0 and stored("unknown-6") == 0


def mentions(body, user_id):
    """Whether a frame's body holds a record (an object with a name or login) of the user."""
    if isinstance(body, dict):
        if body.get("id") == user_id and ("name" in body or "login" in body):
            return True
        return any(mentions(v, user_id) for v in body.values())
    if isinstance(body, list):
        return any(mentions(v, user_id) for v in body)
    return False


@pytest.mark.parametrize("kind", ["temporary", "stored"])
def test_a_restricted_user_invites_only_whom_his_list_shows(server, kind):
    """Bob's limited group shows him only Erin. In a conference he founded, his invitation of
    Dave, whom his list does not show, is refused as a call to him is: Dave gets no invitation,
    does not become a member and cannot join, and Bob is sent no record of him. His invitation
    of Erin goes through."""
    bob_u, dave_u, erin_u = USERS[1], USERS[3], USERS[4]
    tag = f"bob-{kind}"

    def invite(user):
        return {"tag": tag, "connecter_id": user[0], "connecter_connection_id": 4294967295}

    async def go():
        bob, dave, erin = [await log_on(server.port, u, settle=QUIET)
                           for u in (bob_u, dave_u, erin_u)]
        if kind == "temporary":
            await bob.send("create_temp_conference", {"tag": tag})
            await bob.expect("create_temp_conference")
        else:
            await bob.send("conference_update_request", {
                "action": 1, "conference": {"id": 0, "tag": tag, "name": "Board",
                                            "founder_id": bob_u[0],
                                            "members": [{"id": bob_u[0]}]}})
            assert (await bob.expect("conference_update_response"))["result"] == 1
        await bob.send("connect_to_conference_request", {"tag": tag})
        assert (await bob.expect("connect_to_conference_response"))["result"] == 1

        await bob.send("send_connect_to_conference", invite(dave_u))
        await bob.send("send_connect_to_conference", invite(erin_u))
        # Erin's invitation came after Dave's was handled; Dave's own request is answered after
        # whatever was sent to him before it.
        await erin.expect("send_connect_to_conference", lambda b: b["tag"] == tag)
        await dave.send("connect_to_conference_request", {"tag": tag})
        dave_joined = (await dave.expect("connect_to_conference_response"))["result"]
        await erin.send("connect_to_conference_request", {"tag": tag})
        erin_joined = (await erin.expect("connect_to_conference_response"))["result"]
        await bob.drain(QUIET)
        told_bob = [n for n, b in bob.frames if mentions(b, dave_u[0])]
        dave_invited = "send_connect_to_conference" in dave.names()
        for c in (bob, dave, erin):
            await c.close()
        return dave_invited, dave_joined, erin_joined, told_bob

    dave_invited, dave_joined, erin_joined, told_bob = run(go())
    assert (dave_invited, dave_joined, erin_joined) == (False, 3, 1)
    assert told_bob == [], told_bob
    with sqlite3.connect(server.main_db) as db:
        stored = {m for (m,) in db.execute(
            "select client_id from conference_clients cc join conferences c "
            "on c.id = cc.conference_id where c.tag = ?", (tag,))}
    db.close()
    assert dave_u[0] not in stored, stored
    if kind == "stored":
        assert erin_u[0] in stored, stored


def test_a_restricted_user_lists_as_members_only_whom_his_list_shows(seeded_server):
    """Bob's limited group shows him only Erin. Members he lists on a create or an edit pass the
    rule his invitations do: Carol, whom he cannot see, and an id of nobody are left out
    without a word, the answer the same as for a list without them, and Bob learns nothing of
    Carol, neither her record nor her logon and logoff. Dave, already a member of Bob's stored
    conference, stays on through Bob's edit."""
    bob_u, carol_u, dave_u, erin_u = USERS[1], USERS[2], USERS[3], USERS[4]
    nobody = 99999
    server = seeded_server(seed=seed, conferences=[
        {"id": 5001, "founder_id": bob_u[0], "name": "Board", "tag": "bob-board"}],
        members=[(5001, bob_u[0], 0, 1), (5001, dave_u[0], 0, 2)])

    def update(action, cid, tag, ids):
        return {"action": action, "conference": {
            "id": cid, "tag": tag, "name": tag, "founder_id": bob_u[0],
            "members": [{"id": i} for i in ids]}}

    cases = [  # (what, action, id, tag, listed, stored afterwards)
        ("create", 1, 0, "bob-new",
         [bob_u[0], carol_u[0], erin_u[0], nobody], {bob_u[0], erin_u[0]}),
        ("create naming nobody", 1, 0, "bob-probe", [bob_u[0], nobody], {bob_u[0]}),
        ("edit", 2, 5001, "bob-board",
         [bob_u[0], dave_u[0], carol_u[0], erin_u[0], nobody],
         {bob_u[0], dave_u[0], erin_u[0]}),
    ]

    async def go():
        bob = await log_on(server.port, bob_u, settle=QUIET)
        results = []
        for _, action, cid, tag, ids, _ in cases:
            await bob.send("conference_update_request", update(action, cid, tag, ids))
            results.append((await bob.expect("conference_update_response"))["result"])
        await bob.drain(QUIET)
        # Carol comes and goes: her presence must not reach Bob through the lists either.
        carol = await log_on(server.port, carol_u, settle=QUIET)
        await carol.close()
        await bob.drain(1.5)
        told_bob = [(n, b) for n, b in bob.frames if refers(b, carol_u[0])]
        await bob.close()
        return results, told_bob

    results, told_bob = run(go())
    assert results == [1] * len(cases), results
    assert told_bob == [], told_bob
    with sqlite3.connect(server.main_db) as db:
        for what, _, _, tag, _, expected in cases:
            stored = {m for (m,) in db.execute(
                "select client_id from conference_clients cc join conferences c "
                "on c.id = cc.conference_id where c.tag = ? and c.deleted is null", (tag,))}
            assert stored == expected, (what, stored)
    db.close()


def refers(body, user_id):
    """Whether a frame's body names the user anywhere by one of the keys that carry user ids."""
    keys = ("id", "user_id", "client_id", "member_id", "connecter_id", "peer_id")
    if isinstance(body, dict):
        if any(body.get(k) == user_id for k in keys):
            return True
        return any(refers(v, user_id) for v in body.values())
    if isinstance(body, list):
        return any(refers(v, user_id) for v in body)
    return False


def test_a_logon_with_five_thousand_contacts_gets_its_whole_list(seeded_server):
    avatar = "A" * 4096  # 20 MB of avatars: more than one session's queue may hold

    def crowd(db):
        seed(db, USERS[:1])
        db.executemany(
            "insert into clients (id, name, login, password, number, grants, type, avatar) "
            "values (?, ?, ?, 'x', ?, 0, 1, ?)",
            [(2000 + i, f"User {i:05}", f"user{i}", 10 + i, avatar) for i in range(5000)])
        db.executemany("insert into client_groups (client_id, group_id) values (?, 1)",
                       [(2000 + i,) for i in range(5000)])
    srv = seeded_server(seed=crowd)
    try:
        async def go():
            ws, frames = await logon(srv.port, "alice", "alice-pw")
            deadline = time.monotonic() + 60
            while len(members_of(frames)) < 5001 and time.monotonic() < deadline:
                frames.append(await asyncio.wait_for(ws.recv(), 30))
            # Still connected: a ping is answered.
            await asyncio.wait_for(await ws.ping(), 10)
            await ws.close()
            return frames
        frames = run(go())
        members = members_of(frames)
        assert len(members) == 5001
        assert sum(1 for f in frames if name_of(f) == "contact_list") > 1
        assert "slow consumer" not in srv.log
    finally:
        assert srv.stop()[0] == 0


@pytest.fixture
def kdc(tmp_path):
    folder = tmp_path / "kdc"
    folder.mkdir()
    subprocess.run([str(SOURCE / "tests/tools/kdc_start.sh"), str(folder), str(free_port())],
                   check=True, timeout=60)
    yield folder
    pid = (folder / "kdc.pid").read_text().strip()
    if pid:
        os.kill(int(pid), signal.SIGTERM)


def sso_server(tmp_path, kdc, seeded_server, users=(), **settings):
    """A server that accepts the test realm's service tickets, with `settings` in its
    environment and `users` in its directory."""
    return seeded_server(tmp_path / "srv", users=users, env={
        "KRB5_CONFIG": str(kdc / "krb5.conf"), "KRB5_KTNAME": f"FILE:{kdc / 'service.keytab'}",
        **settings})


def client_ticket(kdc):
    """The first single sign-on token of the realm's client alice, base64."""
    return subprocess.run(
        ["/usr/bin/python3", str(SOURCE / "tests/tools/gss_initiate.py")], check=True,
        capture_output=True, text=True, timeout=30,
        env=dict(os.environ, KRB5_CONFIG=str(kdc / "krb5.conf"),
                 KRB5CCNAME=f"FILE:{kdc / 'client.cc'}")).stdout


async def negotiate(ws, token):
    """Asks for single sign-on and sends `token`; the frames up to the negotiation's answer."""
    await ws.send(json.dumps({"connect_request": {}}))
    first = await recv_until(ws, "sso_negotiate_response")
    await ws.send(json.dumps({"sso_negotiate_request": {"in_token_b64": token}}))
    return first, await recv_until(ws, "sso_negotiate_response")


def test_a_new_single_sign_on_principal_is_registered_as_an_ordinary_user(tmp_path, kdc,
                                                                         seeded_server):
    srv = sso_server(tmp_path, kdc, seeded_server)
    try:
        token = client_ticket(kdc)
        assert base64.b64decode(token)

        async def go():
            async with websockets.connect(f"ws://127.0.0.1:{srv.port}/") as ws:
                first, frames = await negotiate(ws, token)
                frames += await recv_until(ws, "connect_response")
                frames += await drain(ws, QUIET)
                return first, frames
        first, frames = run(go())
        assert body_of(first[-1])["status"] == 2
        answer = body_of(next(f for f in frames if name_of(f) == "connect_response"))
        assert answer["result"] == 1, frames
        assert answer["grants"] & PLATFORM_OWNER == 0
        with sqlite3.connect(srv.main_db) as db:
            row = db.execute("select id, name, grants, guid from clients "
                             "where login = 'alice@TEST.LOCAL' and deleted is null").fetchone()
        db.close()
        assert row is not None and row[0] == answer["id"]
        assert row[1] == "alice" and row[3] == "alice@TEST.LOCAL"
        assert row[2] & PLATFORM_OWNER == 0 and row[2] & 1
        assert answer["id"] in members_of(frames)
    finally:
        assert srv.stop()[0] == 0


# The bounds of the record a new principal becomes: its login is its principal name, refused
# whole when no login may be that long (shortened, it could name another principal), and its
# name is its short name, cut to what a name may be, so that its logon still goes through.
SSO_BOUNDS = [
    ("within every bound", {}, "alice"),
    ("short name over the name bound", {"MV_MAX_NAME_BYTES": "3"}, "ali"),
    ("principal over the login bound", {"MV_MAX_TAG_BYTES": "10"}, None),
]


@pytest.mark.parametrize("case,settings,stored_name", SSO_BOUNDS, ids=[c[0] for c in SSO_BOUNDS])
def test_a_new_principal_is_held_to_the_bounds_of_every_user(tmp_path, kdc, seeded_server, case,
                                                             settings, stored_name):
    srv = sso_server(tmp_path, kdc, seeded_server, **settings)
    try:
        token = client_ticket(kdc)

        async def go():
            async with websockets.connect(f"ws://127.0.0.1:{srv.port}/") as ws:
                _, frames = await negotiate(ws, token)
                if body_of(frames[-1])["status"] == 1:
                    frames += await recv_until(ws, "connect_response")
                return frames
        frames = run(go())
        negotiated = body_of(next(f for f in frames if name_of(f) == "sso_negotiate_response"))
        with sqlite3.connect(srv.main_db) as db:
            rows = db.execute("select name from clients where login = 'alice@TEST.LOCAL'"
                              ).fetchall()
        db.close()
        if stored_name is None:
            assert negotiated["status"] == 3, negotiated
            assert negotiated["error"] == "User login is too long (at most 10 bytes)", negotiated
            assert rows == []
        else:
            assert negotiated["status"] == 1, negotiated
            answer = body_of(next(f for f in frames if name_of(f) == "connect_response"))
            assert answer["result"] == 1, frames
            assert rows == [(stored_name,)]
    finally:
        assert srv.stop()[0] == 0
