"""Stored conference members and conference deletion against the real server over WebSockets:
a client's save that lists a member twice stores one row for him, and deleting a conference
that is running shuts it down once its rows are written, so its participants are put out and
their call statistics rows are closed (and a delete whose write fails leaves it running)."""
import asyncio
import sqlite3

from frontend_server import wait_for
from test_conference_ws import ALICE, BOB, CAROL, create, log_on, server  # noqa: F401
from ws_client import run


def main_rows(server, sql, *args):
    with sqlite3.connect(server.main_db) as db:
        found = db.execute(sql, args).fetchall()
    db.close()
    return found


def test_a_member_listed_twice_is_stored_once_on_create_and_edit(server):
    async def go():
        alice = await log_on(server.port, ALICE)
        await alice.send("conference_update_request",
                         create("twice", ALICE[0], [BOB[0], CAROL[0], BOB[0]]))
        made = await alice.expect("conference_update_response")
        assert made["result"] == 1, made
        edit = create("twice", ALICE[0], [CAROL[0], CAROL[0], BOB[0]])
        edit["action"] = 2
        edit["conference"]["id"] = made["id"]
        await alice.send("conference_update_request", edit)
        edited = await alice.expect("conference_update_response")
        await alice.ws.close()
        return made["id"], edited
    cid, edited = run(go())
    assert edited["result"] == 1, edited
    assert main_rows(server, "select client_id from conference_clients where conference_id = ? "
                             "order by rank", cid) == [(CAROL[0],), (BOB[0],)]


def test_deleting_a_running_conference_puts_its_participants_out_and_closes_their_stats(
        server):
    def stats():
        with sqlite3.connect(server.data / "history.db") as db:
            found = db.execute("select client_id, time_end is not null from call_stats where "
                               "conference_tag = 'doomed' order by client_id").fetchall()
        db.close()
        return found

    async def go():
        alice, bob = [await log_on(server.port, u) for u in (ALICE, BOB)]
        await alice.send("conference_update_request", create("doomed", ALICE[0], [BOB[0]]))
        made = await alice.expect("conference_update_response")
        assert made["result"] == 1, made
        for c in (alice, bob):
            await c.send("connect_to_conference_request", {"tag": "doomed"})
            assert (await c.expect("connect_to_conference_response"))["result"] == 1
        delete = {"action": 3, "conference": {"id": made["id"], "founder_id": ALICE[0]}}
        # A delete whose write fails is not done, and the conference runs on untouched.
        with sqlite3.connect(server.main_db) as db:
            db.execute("create trigger refuse_delete before update on conferences "
                       "begin select raise(abort, 'refused by test'); end")
        db.close()
        await alice.send("conference_update_request", delete)
        failed = await alice.expect("conference_update_response")
        open_stats = stats()
        with sqlite3.connect(server.main_db) as db:
            db.execute("drop trigger refuse_delete")
        db.close()
        assert failed["result"] == 0, failed
        assert open_stats == [(ALICE[0], 0), (BOB[0], 0)]
        await alice.send("conference_update_request", delete)
        gone = await alice.expect("conference_update_response")
        assert gone["result"] == 1, gone
        await bob.expect("disconnect_from_conference")
        # Closed by the shutdown, not by the connections' end: checked before the sessions go.
        closed = await asyncio.to_thread(
            wait_for, lambda: stats() == [(ALICE[0], 1), (BOB[0], 1)], 10)
        for c in (alice, bob):
            await c.ws.close()
        return made["id"], closed
    cid, closed = run(go())
    assert closed, stats()
    assert main_rows(server, "select deleted from conferences where id = ?", cid) == [(1,)]
