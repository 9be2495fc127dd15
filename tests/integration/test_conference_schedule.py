"""Scheduled conferences against the real server: a one-time and a weekly schedule a few seconds
ahead bring "schedule_connect" to an idle member (the weekly one in a daylight-saving zone), a
member already in a conference is left alone, and a run left open by a killed server is closed
with the reason 'server_restart' by the next start."""
import sqlite3
import time

import pytest

from frontend_server import wait_for
from ws_client import log_on, run

ALICE = (1001, "Alice", "alice", "wonderland")
BOB = (1002, "Bob", "bob", "builder")
CONF_ID = 77
# The work timer runs the schedules every 33 ticks of 250 ms: an invitation due within the next
# few seconds arrives within one such period plus the lead time.
INVITE_WAIT = 30


def make_server(make, schedules, env=None):
    """Alice and Bob, members of the conference, and its schedule rows (start, days, limit)."""
    def write_schedules(db):
        for start, days, limit in schedules:
            db.execute("insert into conference_scheduler (conference_id, schedule_time, "
                       "weak_days, time_limit) values (?, ?, ?, ?)", (CONF_ID, start, days, limit))
    return make(users=[user + (user[0] - 1000, 1) for user in (ALICE, BOB)],
                conferences=[{"id": CONF_ID, "founder_id": ALICE[0], "name": "Planning",
                              "tag": "planning", "creation_time": 0}],
                members=[{"conference_id": CONF_ID, "client_id": user[0], "rank": rank,
                          "grants": 8192} for rank, user in enumerate((ALICE, BOB))],
                seed=write_schedules, env=env)


def invitation_for(srv, users_in_conference=()):
    """Logs Alice and Bob on, puts the given users into the conference, and waits for Bob's and
    Alice's next invitations."""
    async def go():
        alice = await log_on(srv.port, ALICE)
        bob = await log_on(srv.port, BOB)
        if ALICE in users_in_conference:
            await alice.send("connect_to_conference_request", {"tag": "planning"})
            joined = await alice.poll("connect_to_conference_response", 15)
            assert joined["result"] == 1, joined
        to_bob = await bob.poll("schedule_connect", INVITE_WAIT)
        # Alice is in the conference: the same fast tick that invited Bob sent her nothing.
        to_alice = await alice.poll("schedule_connect", 1)
        await alice.close()
        await bob.close()
        return to_bob, to_alice
    return run(go())


def test_a_one_time_schedule_invites_an_idle_member_and_not_one_already_in(seeded_server):
    start = int(time.time()) + 3
    srv = make_server(seeded_server, [(start, 0, 120)])
    to_bob, to_alice = invitation_for(srv, users_in_conference=(ALICE,))
    assert to_bob is not None, srv.log
    assert to_bob["tag"] == "planning" and to_bob["name"] == "Planning", to_bob
    # The frame carries what is left of the run.
    assert 0 < to_bob["time_limit"] <= 125, to_bob
    assert to_alice is None, to_alice
    assert "Scheduled user: 1002 connect to the conference: planning" in srv.log


@pytest.mark.parametrize("zone", ["Europe/Berlin", "UTC"])
def test_a_weekly_schedule_for_today_invites_at_the_local_time(seeded_server, zone, monkeypatch):
    monkeypatch.setenv("TZ", zone)
    time.tzset()
    try:
        due = time.localtime(time.time() + 3)
        if due.tm_hour == 23 and due.tm_min >= 58:
            pytest.skip("too close to local midnight for a same-day weekly start")
        # A weekly row keeps only its time of day, written as a UTC time on any date and read
        # as local wall-clock time on the chosen weekdays (bit 0 Sunday .. bit 6 Saturday).
        time_of_day = due.tm_hour * 3600 + due.tm_min * 60 + due.tm_sec
        today = 1 << ((due.tm_wday + 1) % 7)
        other_days = 0x7F & ~today
        srv = make_server(seeded_server, [(time_of_day, other_days, 120),
                                          (time_of_day, today, 120)], env={"TZ": zone})
        to_bob, _ = invitation_for(srv)
    finally:
        monkeypatch.delenv("TZ")
        time.tzset()
    assert to_bob is not None, srv.log
    assert to_bob["tag"] == "planning", to_bob
    # Had the start been read an hour off (standard time in summer), nothing would be due yet
    # or the window would already have closed; what is left shows the start was now.
    assert 60 < to_bob["time_limit"] <= 125, to_bob


def test_a_run_left_open_by_a_killed_server_is_closed_at_the_next_start(seeded_server):
    srv = make_server(seeded_server, [])
    stats = srv.data / "stats.db"

    async def join():
        alice = await log_on(srv.port, ALICE)
        await alice.send("connect_to_conference_request", {"tag": "planning"})
        joined = await alice.poll("connect_to_conference_response", 15)
        assert joined["result"] == 1, joined
        return alice
    run(join())

    def open_run():
        with sqlite3.connect(stats) as db:
            return db.execute("select count(*) from conference_sessions where ended_at is null "
                              "and conference_tag = 'planning'").fetchone()[0]
    assert wait_for(lambda: open_run() == 1, timeout=10)
    srv.proc.kill()
    srv.proc.wait()
    srv.proc = None
    srv.out.close()
    assert open_run() == 1

    srv.start()
    try:
        with sqlite3.connect(stats) as db:
            runs = db.execute("select end_reason, ended_at is not null from "
                              "conference_sessions").fetchall()
            left_open = db.execute("select count(*) from conference_attendance where left_at is "
                                   "null").fetchone()[0]
            present = db.execute("select count(*) from conference_participants where "
                                 "active_connections > 0").fetchone()[0]
    finally:
        code, _ = srv.stop()
    assert code == 0
    assert runs == [("server_restart", 1)], runs
    assert left_open == 0 and present == 0


PER_SESSION_PER_TICK = 5


def test_one_member_is_invited_once_per_conference_and_a_few_times_a_tick(seeded_server):
    """Bob is a member of eight conferences whose windows are all open, the first with four
    overlapping rows: each fast tick invites his idle session to a conference at most once
    however many of its rows are due, and to at most five conferences in all; the next tick
    invites him again, the conferences left out before among them."""
    now = int(time.time())
    extra = [(CONF_ID + 1 + i, f"extra{i}") for i in range(7)]

    def seed(db):
        for cid, tag in extra:
            db.execute("insert into conferences (id, founder_id, name, tag, descr, type, grants, "
                       "creation_time) values (?, ?, ?, ?, '', 0, 0, 0)",
                       (cid, ALICE[0], tag.title(), tag))
            db.execute("insert into conference_clients (conference_id, client_id, rank, grants) "
                       "values (?, ?, 0, 8192)", (cid, BOB[0]))
        rows = [(CONF_ID, now - 10 - i, 0, 600) for i in range(4)]
        rows += [(cid, now - 10, 0, 600) for cid, _ in extra]
        db.executemany("insert into conference_scheduler (conference_id, schedule_time, "
                       "weak_days, time_limit) values (?, ?, ?, ?)", rows)

    srv = seeded_server(users=[user + (user[0] - 1000, 1) for user in (ALICE, BOB)],
                        conferences=[{"id": CONF_ID, "founder_id": ALICE[0], "name": "Planning",
                                      "tag": "planning", "creation_time": 0}],
                        members=[{"conference_id": CONF_ID, "client_id": user[0], "rank": rank,
                                  "grants": 8192} for rank, user in enumerate((ALICE, BOB))],
                        seed=seed)

    async def bursts(count):
        """The tags of Bob's invitations, one list per fast tick (a tick's frames come within a
        moment; ticks are seconds apart)."""
        bob = await log_on(srv.port, BOB)
        out = []
        for _ in range(count):
            first = await bob.poll("schedule_connect", INVITE_WAIT)
            assert first is not None, "no invitation"
            burst = [first["tag"]]
            while (more := await bob.poll("schedule_connect", 1.5)) is not None:
                burst.append(more["tag"])
            out.append(burst)
        await bob.close()
        return out

    ticks = run(bursts(2))
    for burst in ticks:
        assert len(burst) == len(set(burst)), ticks  # once per conference
        assert len(burst) == PER_SESSION_PER_TICK, ticks
    # The repeated invitation goes on, and reaches a conference the first tick left out.
    assert set(ticks[1]) - set(ticks[0]), ticks
