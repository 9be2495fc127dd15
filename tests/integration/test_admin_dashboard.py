"""The administration dashboard and conference reviews against the real server: the dashboard's
row counts equal what sqlite3 counts in main.db, its sessions follow the connected clients and
its uptime grows; a review is refused without a token, with a bad body or out of range, and is
stored for a participant of a running conference."""
import asyncio
import json
import sqlite3

import pytest

from test_admin_api import OWNER, PLAIN, SECRET, curl_json
from test_admin_conferences import ALICE, BOB, seed
from test_conference_ws import log_on
from ws_client import tokens


def seed_more(db):
    seed(db)
    # "deleted" holding 0 still counts as deleted: only NULL is a live row.
    db.execute("update clients set deleted = 0 where id = ?", (BOB[0],))
    db.execute("insert into groups (parent_id, tag, name) values (0, 'g1', 'G1')")
    db.execute("insert into groups (parent_id, tag, name, deleted) values (0, 'g2', 'G2', 1)")


@pytest.fixture
def server(seeded_server):
    srv = seeded_server(seed=seed_more, env={"MV_JWT_SECRET": SECRET})
    srv.owner = tokens(srv, OWNER[2], OWNER[3])[0]
    return srv


def count(server, sql):
    with sqlite3.connect(server.main_db) as db:
        value = db.execute(sql).fetchone()[0]
    db.close()
    return value


def dashboard(server):
    status, doc = curl_json(server, "GET", "admin_dashboard", token=server.owner)
    assert status == 200, doc
    return doc


def test_dashboard_counts_equal_the_database(server):
    async def go():
        alice = await log_on(server.port, ALICE)
        doc = await asyncio.to_thread(dashboard, server)
        await alice.ws.close()
        return doc
    first = asyncio.run(asyncio.wait_for(go(), 60))
    for key, table in (("users", "clients"), ("groups", "groups"),
                       ("conferences", "conferences")):
        expected = {"total": count(server, f"select count(id) from {table}"),
                    "active": count(server, f"select count(id) from {table} "
                                            "where deleted is null"),
                    "deleted": count(server, f"select count(id) from {table} "
                                             "where deleted is not null")}
        assert {k: first[key][k] for k in expected} == expected, key
        assert expected["deleted"] >= 1 and expected["active"] >= 1, key
    # Alice's connection at least; the owner's closed one may still be held as stale.
    assert first["users"]["online"] == first["sessions"]["command"] >= 1
    assert first["sessions"]["total"] >= first["sessions"]["command"]
    assert list(first) == ["audit_events", "call_statistics", "can", "conferences", "groups",
                           "media", "server", "sessions", "storage", "users", "webrtc"]
    assert first["server"]["online"] is True and first["audit_events"][0] == "user.created"
    assert len(first["audit_events"]) == 9 and "sample_time_ms" in first["media"]

    second = dashboard(server)
    assert second["server"]["started_at_ms"] == first["server"]["started_at_ms"]
    assert second["server"]["uptime_ms"] >= first["server"]["uptime_ms"]

    plain = tokens(server, PLAIN[2], PLAIN[3])[0]
    assert curl_json(server, "GET", "admin_dashboard", token=plain)[0] == 403


def review(server, token, body):
    text = body if isinstance(body, str) else json.dumps(body)
    return curl_json(server, "POST", "conference_review", token=token, body=text)


def test_reviews_are_checked_and_stored_for_participants(server):
    alice = tokens(server, ALICE[2], ALICE[3])[0]
    good = {"conference_tag": "room", "rating": 5, "comment": "ок"}
    cases = [
        # (token, body, status, message)
        (None, good, 401, "Unauthorized"),
        (alice[:-3] + "AAA", "{", 401, "Unauthorized"),
        (alice, "", 400, "Invalid JSON"),
        (alice, "[]", 400, "Invalid JSON"),
        (alice, {"conference_tag": "room"}, 400, "Invalid review"),
        (alice, {"conference_tag": "room", "rating": 0}, 400, "Invalid review"),
        (alice, {"conference_tag": "room", "rating": 6}, 400, "Invalid review"),
        (alice, {"conference_tag": "", "rating": 3}, 400, "Invalid review"),
        (alice, {"conference_tag": "r" * 257, "rating": 3}, 400, "Invalid review"),
        (alice, {"conference_tag": "room", "rating": 3, "comment": "c" * 2001}, 400,
         "Invalid review"),
        # Never took part in a running or recent session of it.
        (alice, {"conference_tag": "room", "rating": 3}, 404, "Conference session not found"),
    ]
    for token, body, status, message in cases:
        assert review(server, token, body) == (status, {"message": message, "result": status}), (
            body if len(str(body)) < 80 else status)

    async def go():
        client = await log_on(server.port, ALICE)
        await client.send("connect_to_conference_request", {"tag": "room"})
        assert (await client.expect("connect_to_conference_response"))["result"] == 1
        first = await asyncio.to_thread(review, server, alice,
                                        {"conference_tag": "room", "rating": 4.9,
                                         "comment": "c" * 2000})
        second = await asyncio.to_thread(review, server, alice, good)
        await client.ws.close()
        return first, second
    first, second = asyncio.run(asyncio.wait_for(go(), 60))
    assert first == second == (200, {"message": "Review saved", "result": 200})
    with sqlite3.connect(server.data / "stats.db") as db:
        stored = db.execute("select client_id, rating, comment from conference_reviews").fetchall()
    db.close()
    assert stored == [(ALICE[0], 5, "ок")]
