"""Conference administration over HTTPS against the real server: the listing in its full and
summary forms joined with who is connected, saving conferences with their schedule and members
(a conference that is not stored, members that are not users), and deleting, shutting down and
kicking, which reach the connected clients."""
import asyncio
import json
import sqlite3

import pytest

from frontend_server import seed_rows
from test_admin_api import OWNER, PLAIN, SECRET, curl_json
from test_conference_ws import log_on
from ws_client import tokens

ALICE = (3001, "Alice", "alice", "alice-password", 0)
BOB = (3002, "Bob", "bob", "bob-password", 0)
ROOM, OLD = 41, 42
MODERATOR = 0x1000


def seed(db):
    seed_rows(db, users=[(u[0], u[1], u[2], u[3], u[0], u[4]) for u in (OWNER, PLAIN, ALICE, BOB)],
              conferences=[{"id": ROOM, "founder_id": ALICE[0], "name": "Room", "tag": "room",
                            "descr": "weekly", "type": 1, "grants": 0xFFFFFFFF - (1 << 32),
                            "avatar": "a.png"},
                           {"id": OLD, "founder_id": 9999, "name": "Old", "tag": "old",
                            "type": 1, "deleted": 1}],
              members=[(ROOM, user[0], grants, rank)
                       for rank, (user, grants) in enumerate(((ALICE, MODERATOR), (BOB, 0)))])
    db.execute("insert into conference_scheduler (conference_id, schedule_time, weak_days, "
               "time_limit) values (?, 36000, 62, 3600)", (ROOM,))


@pytest.fixture
def server(seeded_server):
    srv = seeded_server(seed=seed, env={"MV_JWT_SECRET": SECRET})
    srv.owner = tokens(srv, OWNER[2], OWNER[3])[0]
    return srv


def rows(server, sql, *args):
    with sqlite3.connect(server.main_db) as db:
        found = db.execute(sql, args).fetchall()
    db.close()
    return found


def post(server, route, body):
    text = body if isinstance(body, str) else json.dumps(body)
    return curl_json(server, "POST", route, token=server.owner, body=text)


def listing(server, query=""):
    status, doc = curl_json(server, "GET", "admin_conferences" + query, token=server.owner)
    assert status == 200, doc
    return doc["conferences"]


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 90))


def test_listing_joins_stored_rows_with_who_is_connected(server):
    async def go():
        alice = await log_on(server.port, ALICE)
        await alice.send("connect_to_conference_request", {"tag": "room"})
        assert (await alice.expect("connect_to_conference_response"))["result"] == 1
        full = await asyncio.to_thread(listing, server)
        summary = await asyncio.to_thread(listing, server, "?summary=1")
        one = await asyncio.to_thread(listing, server, f"?conference_id={OLD}")
        await alice.ws.close()
        return full, summary, one
    full, summary, one = run(go())

    assert [c["tag"] for c in full] == ["room", "old"]  # deleted ones last
    room, old = full
    assert (room["active"], room["deleted"], old["active"], old["deleted"]) == (
        True, False, False, True)
    assert room["grants"] == 0xFFFFFFFF and all(room["flags"].values())
    assert (room["founder_name"], room["founder_login"]) == ("Alice", "alice")
    assert (old["founder_id"], old["founder_name"]) == (9999, "")
    assert [(m["id"], m["rank"], m["online"], m["flags"]["moderator"])
            for m in room["members"]] == [(ALICE[0], 0, True, True), (BOB[0], 1, False, False)]
    assert [c["id"] for c in room["live_clients"]] == [ALICE[0]]
    assert room["schedule"] == [{"duration": 3600, "id": room["schedule"][0]["id"],
                                 "time": 36000, "week_days": 62}]
    counts = dict(rows(server, "select conference_id, count(*) from conference_clients "
                               "group by conference_id"))
    for entry in summary:
        assert (entry["members"], entry["schedule"], entry["live_clients"]) == ([], [], [])
        assert entry["members_count"] == counts.get(entry["id"], 0)
    assert [(c["tag"], c["live_clients_count"], c["schedule_count"]) for c in summary] == [
        ("room", 1, 1), ("old", 0, 0)]
    assert [c["id"] for c in one] == [OLD]
    assert "temporary" not in room


def test_save_creates_updates_and_refuses(server):
    status, made = post(server, "admin_save_conference",
                        {"name": "Plan", "tag": "plan", "founder_id": ALICE[0],
                         "schedule": [{"time": 100, "week_days": 2, "duration": 60}, {}]})
    assert (status, made["message"], made["result"]) == (200, "OK", 200), made
    cid = made["conference_id"]
    assert rows(server, "select name, tag, type, grants, descr from conferences where id = ?",
                cid) == [("Plan", "plan", 1, 0, "")]
    assert rows(server, "select schedule_time, weak_days, time_limit from conference_scheduler "
                        "where conference_id = ? order by schedule_time", cid) == [
        (0, 0, 0), (100, 2, 60)]

    # An update without "schedule" keeps it; an empty one removes it.
    assert post(server, "admin_save_conference", {"id": cid, "name": "Plan B", "tag": "plan",
                                                  "founder_id": ALICE[0]})[0] == 200
    assert len(rows(server, "select id from conference_scheduler where conference_id = ?",
                    cid)) == 2
    assert post(server, "admin_save_conference", {"id": cid, "name": "Plan B", "tag": "plan",
                                                  "founder_id": ALICE[0], "schedule": []})[0] == 200
    assert rows(server, "select id from conference_scheduler where conference_id = ?", cid) == []

    before = rows(server, "select * from conferences order by id")
    cases = [
        ("not json", "{", 400, "Bad request"),
        ("array", [], 400, "Bad request"),
        ("no founder", {"name": "x", "tag": "x"}, 400, "Name, tag and founder are required"),
        ("bad tag", {"name": "x", "tag": "a b", "founder_id": ALICE[0]}, 400,
         "Conference tag is invalid"),
        ("taken tag", {"name": "x", "tag": "room", "founder_id": ALICE[0]}, 400,
         "Conference tag already exists"),
        ("not stored", {"id": 777, "name": "x", "tag": "x", "founder_id": ALICE[0]}, 404,
         "Conference not found"),
        ("deleted", {"id": OLD, "name": "x", "tag": "x", "founder_id": ALICE[0]}, 404,
         "Conference not found"),
        ("founder no user", {"name": "x", "tag": "x", "founder_id": 555}, 400,
         "Founder is not a user"),
        ("wrong type", {"name": 5, "tag": "x", "founder_id": ALICE[0]}, 400, "Bad request"),
    ]
    for name, body, status, message in cases:
        got = post(server, "admin_save_conference", body)
        assert got == (status, {"message": message, "result": status}), name
    assert rows(server, "select * from conferences order by id") == before


def test_members_are_replaced_only_with_users(server):
    ok = post(server, "admin_save_conference_members",
              {"conference_id": ROOM, "members": [{"id": BOB[0], "grants": MODERATOR},
                                                  {"grants": 1}, {"id": ALICE[0]}]})
    assert ok == (200, {"message": "OK", "result": 200})
    assert rows(server, "select client_id, rank, grants from conference_clients where "
                        "conference_id = ? order by rank", ROOM) == [
        (BOB[0], 0, MODERATOR), (ALICE[0], 1, 0)]

    before = rows(server, "select * from conference_clients order by id")
    cases = [
        ("no conference", {"members": []}, 400, "Conference and members are required"),
        ("members object", {"conference_id": ROOM, "members": {}}, 400,
         "Conference and members are required"),
        ("not stored", {"conference_id": 777, "members": []}, 404, "Conference not found"),
        ("unknown user", {"conference_id": ROOM, "members": [{"id": ALICE[0]}, {"id": 555}]},
         400, "Member is not a user"),
        ("not json", "nope", 400, "Bad request"),
    ]
    for name, body, status, message in cases:
        assert post(server, "admin_save_conference_members", body) == (
            status, {"message": message, "result": status}), name
    assert rows(server, "select * from conference_clients order by id") == before

    assert post(server, "admin_save_conference_members",
                {"conference_id": ROOM, "members": []})[0] == 200
    assert rows(server, "select * from conference_clients where conference_id = ?", ROOM) == []


def test_actions_reach_connected_clients(server):
    async def go():
        alice = await log_on(server.port, ALICE)
        bob = await log_on(server.port, BOB)
        for c in (alice, bob):
            await c.send("connect_to_conference_request", {"tag": "room"})
            assert (await c.expect("connect_to_conference_response"))["result"] == 1

        kick = await asyncio.to_thread(post, server, "admin_kick_conference_member",
                                       {"conference_id": ROOM, "user_id": BOB[0]})
        assert kick == (200, {"message": "OK", "result": 200})
        await bob.expect("disconnect_from_conference")

        down = await asyncio.to_thread(post, server, "admin_shutdown_conference", {"id": ROOM})
        assert down == (200, {"message": "OK", "result": 200})
        await alice.expect("disconnect_from_conference")

        gone = await asyncio.to_thread(post, server, "admin_delete_conference", {"id": ROOM})
        assert gone == (200, {"message": "OK", "result": 200})
        await bob.expect("conferences_list",
                         lambda b: any(c["id"] == ROOM and c.get("deleted") for c in b))
        for c in (alice, bob):
            await c.ws.close()
    run(go())
    assert rows(server, "select deleted from conferences where id = ?", ROOM) == [(1,)]
    assert rows(server, "select count(*) from conference_clients where conference_id = ?",
                ROOM) == [(0,)]

    cases = [
        ("admin_delete_conference", {}, 404, "Conference not found"),
        ("admin_shutdown_conference", {"id": 0}, 404, "Conference not found"),
        ("admin_kick_conference_member", {"conference_id": ROOM}, 400,
         "Conference and user are required"),
        ("admin_delete_conference", [], 400, "Bad request"),
        ("admin_kick_conference_member", "x", 400, "Bad request"),
        ("admin_shutdown_conference", {"id": "7"}, 400, "Bad request"),
    ]
    for route, body, status, message in cases:
        assert post(server, route, body) == (status, {"message": message, "result": status}), (
            route, body)


def test_conference_routes_are_for_administrators(server):
    plain = tokens(server, PLAIN[2], PLAIN[3])[0]
    for method, route in (("GET", "admin_conferences"), ("POST", "admin_save_conference"),
                          ("POST", "admin_delete_conference")):
        status, doc = curl_json(server, method, route, token=plain,
                                body="{}" if method == "POST" else None)
        assert (status, doc) == (403, {"code": 403, "message": "Forbidden"}), route
    assert rows(server, "select deleted from conferences where id = ?", ROOM) == [(None,)]


def test_ids_beyond_the_64_bit_rules_name_no_conference(server):
    """Ids that a 32-bit reading would fold onto the room (2^32 + 41, -(2^32) + 41), negative
    ones, ones past the signed 64-bit range and ones of the wrong type change nothing."""
    wrap = 1 << 32
    found, required, bad = ((404, "Conference not found"),
                            (400, "Conference and user are required"), (400, "Bad request"))
    ok = (200, "OK")
    cases = [
        ("admin_delete_conference", {"id": wrap + ROOM}, ok),
        ("admin_shutdown_conference", {"id": wrap + ROOM}, ok),
        ("admin_kick_conference_member", {"conference_id": wrap + ROOM,
                                          "user_id": wrap + BOB[0]}, ok),
        ("admin_kick_conference_member", {"conference_id": ROOM, "user_id": wrap + BOB[0]}, ok),
        ("admin_kick_conference_member", {"conference_id": wrap + ROOM, "user_id": BOB[0]}, ok),
        ("admin_delete_conference", {"id": -wrap + ROOM}, found),
        ("admin_shutdown_conference", {"id": -wrap + ROOM}, found),
        ("admin_delete_conference", {"id": -1}, found),
        ("admin_kick_conference_member", {"conference_id": -wrap + ROOM,
                                          "user_id": BOB[0]}, required),
        ("admin_kick_conference_member", {"conference_id": ROOM, "user_id": -1}, required),
        ("admin_delete_conference", {"id": 1 << 63}, bad),
        ("admin_shutdown_conference", {"id": (1 << 64) + ROOM}, bad),
        ("admin_kick_conference_member", {"conference_id": ROOM, "user_id": 1 << 63}, bad),
        ("admin_delete_conference", '{"id": 1e30}', bad),
        ("admin_shutdown_conference", {"id": "41"}, bad),
        ("admin_kick_conference_member", {"conference_id": ROOM, "user_id": "bob"}, bad),
        ("admin_delete_conference", {"id": [ROOM]}, bad),
    ]

    async def go():
        alice = await log_on(server.port, ALICE)
        bob = await log_on(server.port, BOB)
        for c in (alice, bob):
            await c.send("connect_to_conference_request", {"tag": "room"})
            assert (await c.expect("connect_to_conference_response"))["result"] == 1
        before = rows(server, "select * from conference_clients order by id"), rows(
            server, "select * from conference_scheduler order by id")
        for route, body, (status, message) in cases:
            got = await asyncio.to_thread(post, server, route, body)
            assert got == (status, {"message": message, "result": status}), (route, body, got)
            room = [c for c in await asyncio.to_thread(listing, server) if c["tag"] == "room"]
            assert [(c["id"], c["deleted"]) for c in room] == [(ROOM, False)], (route, body)
            assert sorted(c["id"] for c in room[0]["live_clients"]) == [ALICE[0], BOB[0]], (
                route, body)
        after = rows(server, "select * from conference_clients order by id"), rows(
            server, "select * from conference_scheduler order by id")
        for c in (alice, bob):
            await c.ws.close()
        return before, after
    before, after = run(go())
    assert after == before and len(before[0]) == 2 and len(before[1]) == 1
