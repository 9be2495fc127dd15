"""Conferences over real WebSockets against the real server: a client creates a conference and
every session's list shows it, members join and see each other, an outsider is refused and its
list names nobody, the founder's leave puts the rest out, the call statistics rows are closed,
and two creates at once get two stored conferences."""
import asyncio
import functools
import json
import sqlite3

import pytest

import ws_client
from frontend_server import wait_for
from ws_client import run

ALICE = (1001, "Alice", "alice", "wonderland", 1)  # may create conferences
BOB = (1002, "Bob", "bob", "builder", 1)
CAROL = (1003, "Carol", "carol", "singer", 0)


def users(*records):
    """The users' rows, each with a number 1000 below its id."""
    return [u[:4] + (u[0] - 1000, u[4]) for u in records]


@pytest.fixture
def server(seeded_server):
    return seeded_server(users=users(ALICE, BOB, CAROL))


# A client that takes frames in order, logged on once the list of the logon has come.
log_on = functools.partial(ws_client.log_on, in_order=True, settle_on="conferences_list")


def holds(conference_id):
    return lambda body: any(c["id"] == conference_id for c in body)


def create(tag, founder, members):
    return {"action": 1, "conference": {"id": 0, "tag": tag, "name": tag.title(),
                                        "founder_id": founder,
                                        "members": [{"id": m} for m in members]}}


def test_members_meet_outsiders_are_kept_out_and_the_founders_leave_ends_it(server):
    async def go():
        alice, bob, carol = [await log_on(server.port, u) for u in (ALICE, BOB, CAROL)]
        await alice.send("conference_update_request", create("weekly", ALICE[0], [BOB[0]]))
        made = await alice.expect("conference_update_response")
        assert made["result"] == 1 and made["id"] > 0, made
        cid = made["id"]
        lists = {}
        for name, c in (("alice", alice), ("bob", bob), ("carol", carol)):
            lists[name] = next(x for x in await c.expect("conferences_list", holds(cid))
                               if x["id"] == cid)

        await alice.send("connect_to_conference_request", {"tag": "weekly"})
        joined = await alice.expect("connect_to_conference_response")
        assert joined["result"] == 1 and joined["id"] == cid, joined

        await bob.send("connect_to_conference_request", {"tag": "weekly", "has_camera": True})
        assert (await bob.expect("connect_to_conference_response"))["result"] == 1
        notice = await alice.expect("change_member_state",
                                    lambda b: any(m["id"] == BOB[0] for m in b))
        assert [m["state"] for m in notice if m["id"] == BOB[0]] == [3], notice

        await carol.send("connect_to_conference_request", {"tag": "weekly"})
        refused = await carol.expect("connect_to_conference_response")
        assert refused == {"result": 3}, refused

        await alice.send("disconnect_from_conference", {})
        # Alice is no longer in the conference (state 2), and Bob is put out with her.
        await bob.expect("change_member_state",
                         lambda b: b == [{"id": ALICE[0], "type": 1, "state": 2}])
        await bob.expect("disconnect_from_conference")
        for c in (alice, bob, carol):
            await c.ws.close()
        return cid, lists
    cid, lists = run(go())

    # The outsider's copy names no member and no address to join.
    outsider = lists["carol"]
    assert outsider["deleted"] == 1 and outsider["members"] == [], outsider
    assert "tag" not in outsider
    assert "bob" not in json.dumps(outsider) and "alice" not in json.dumps(outsider)
    assert lists["bob"]["tag"] == "weekly"
    assert [m["id"] for m in lists["bob"]["members"]] == [BOB[0]]
    assert lists["alice"]["connect_members"] == 1

    history = server.data / "history.db"

    def finished():
        with sqlite3.connect(history) as db:
            rows = db.execute("select conference_tag, client_id, time_start, time_end from "
                              "call_stats order by client_id").fetchall()
        db.close()
        return rows
    assert wait_for(lambda: len(finished()) == 2 and all(r[3] for r in finished())), finished()
    rows = finished()
    assert [(r[0], r[1]) for r in rows] == [("weekly", ALICE[0]), ("weekly", BOB[0])]
    assert all(r[3] >= r[2] > 0 for r in rows), rows
    assert wait_for(lambda: "Conference weekly shutdown after client 1001 left" in server.log)


def test_two_creates_at_once_get_two_stored_conferences(server):
    async def go():
        alice, bob = [await log_on(server.port, u) for u in (ALICE, BOB)]
        await asyncio.gather(
            alice.send("conference_update_request", create("first", ALICE[0], [])),
            bob.send("conference_update_request", create("second", BOB[0], [])))
        answers = [await c.expect("conference_update_response") for c in (alice, bob)]
        for c in (alice, bob):
            await c.ws.close()
        return answers
    answers = run(go())
    assert [a["result"] for a in answers] == [1, 1], answers
    assert answers[0]["id"] != answers[1]["id"], answers
    with sqlite3.connect(server.main_db) as db:
        rows = db.execute("select id, tag from conferences order by tag").fetchall()
    db.close()
    assert sorted(rows) == sorted([(answers[0]["id"], "first"), (answers[1]["id"], "second")])


def test_leave_and_delete_frames_without_members_are_handled(server):
    async def go():
        alice = await log_on(server.port, ALICE)
        await alice.send("conference_update_request", create("gone", ALICE[0], []))
        cid = (await alice.expect("conference_update_response"))["id"]
        # The member list is left out, as clients send deletes.
        await alice.send("conference_update_request",
                         {"action": 3, "conference": {"id": cid, "founder_id": ALICE[0]}})
        answer = await alice.expect("conference_update_response")
        deletion = await alice.expect("conferences_list",
                                      lambda b: any(c["id"] == cid and c.get("deleted")
                                                    for c in b))
        await alice.ws.close()
        return cid, answer, deletion
    cid, answer, deletion = run(go())
    assert answer == {"id": cid, "result": 1}, answer
    assert deletion
    with sqlite3.connect(server.main_db) as db:
        assert db.execute("select deleted from conferences where id = ?", (cid,)).fetchone() == (1,)
    db.close()


BOARD = 1000  # Bob's stored conference; Carol is its other member


@pytest.fixture
def board_server(seeded_server):
    """Alice, Bob and Carol, and Bob's stored conference "board" with a member list."""
    def schedule(db):
        db.execute("insert into conference_scheduler (conference_id, schedule_time, weak_days, "
                   "time_limit) values (?, 36000, 0, 3600)", (BOARD,))
    return seeded_server(
        users=users(ALICE, BOB, CAROL),
        conferences=[{"id": BOARD, "founder_id": BOB[0], "name": "Board", "tag": "board",
                      "type": 1}],
        members=[{"conference_id": BOARD, "client_id": user[0], "rank": rank, "grants": 8192}
                 for rank, user in enumerate((BOB, CAROL))],
        seed=schedule)


def board_rows(server):
    with sqlite3.connect(server.main_db) as db:
        rows = (db.execute("select id, founder_id, tag, deleted from conferences").fetchall(),
                db.execute("select conference_id, client_id from conference_clients "
                           "order by id").fetchall(),
                db.execute("select conference_id, schedule_time from conference_scheduler")
                .fetchall())
    db.close()
    return rows


def test_a_temporary_conference_never_stands_for_a_stored_one(board_server):
    """Alice founds a temporary conference and then edits and deletes by id: neither the id her
    own room was given nor Bob's stored id lets her touch Bob's conference."""
    before = board_rows(board_server)

    async def go():
        alice = await log_on(board_server.port, ALICE)
        await alice.send("create_temp_conference", {"tag": "lair"})
        assert (await alice.expect("create_temp_conference")) == {"tag": "lair"}
        await alice.send("connect_to_conference_request", {"tag": "lair"})
        joined = await alice.expect("connect_to_conference_response")
        assert joined["result"] == 1 and joined["temp"], joined
        temp_id = joined["id"]

        def takeover(action, cid):
            return {"action": action, "conference": {
                "id": cid, "tag": "board", "name": "Board", "founder_id": ALICE[0],
                "members": [{"id": ALICE[0]}]}}
        answers = {}
        for name, action, cid in (("edit by own id", 2, temp_id),
                                  ("delete by own id", 3, temp_id),
                                  ("edit by stored id", 2, BOARD),
                                  ("delete by stored id", 3, BOARD)):
            await alice.send("conference_update_request", takeover(action, cid))
            answers[name] = await alice.expect("conference_update_response")
        await alice.ws.close()
        return temp_id, answers
    temp_id, answers = run(go())

    assert temp_id not in [row[0] for row in before[0]], temp_id
    for name, answer in answers.items():
        assert answer.get("result") != 1, (name, answer)
    assert answers["edit by stored id"] == {"result": 4}
    assert answers["delete by stored id"] == {"result": 4}
    assert board_rows(board_server) == before


def test_a_temporary_conference_admits_its_founder_and_invitees_only(server):
    async def go():
        alice, bob, carol = [await log_on(server.port, u) for u in (ALICE, BOB, CAROL)]
        await alice.send("create_temp_conference", {"tag": "huddle"})
        await alice.expect("create_temp_conference")

        async def join(client, tag):
            await client.send("connect_to_conference_request", {"tag": tag})
            return (await client.expect("connect_to_conference_response"))["result"]

        results = {"carol before anybody": await join(carol, "huddle"),
                   "alice, its founder": await join(alice, "huddle"),
                   "carol, uninvited": await join(carol, "huddle")}
        await alice.send("send_connect_to_conference", {"tag": "huddle",
                                                        "connecter_id": BOB[0],
                                                        "connecter_connection_id": 4294967295})
        await bob.expect("send_connect_to_conference", lambda b: b["tag"] == "huddle")
        results["bob, invited"] = await join(bob, "huddle")
        results["carol, still uninvited"] = await join(carol, "huddle")

        # A stored conference without members stays open to everybody, guest after guest.
        await alice.send("conference_update_request", create("lobby", ALICE[0], []))
        assert (await alice.expect("conference_update_response"))["result"] == 1
        results["carol, guest of an open conference"] = await join(carol, "lobby")
        results["bob, second guest"] = await join(bob, "lobby")
        for c in (alice, bob, carol):
            await c.ws.close()
        return results
    assert run(go()) == {
        "carol before anybody": 3,
        "alice, its founder": 1,
        "carol, uninvited": 3,
        "bob, invited": 1,
        "carol, still uninvited": 3,
        "carol, guest of an open conference": 1,
        "bob, second guest": 1,
    }
