"""The rows of conference stays while sessions are taken out of conferences from several sides at
once, against the real server: a founder's leave that shuts the conference down while the
members it puts out log off at once, an administrator's shutdown while members are joining, and
members who, put out, switch to another conference at once. However the paths cross, every
stay has its own call statistics and attendance rows, every row is closed once the stay ends,
every member answered success is either still in or told that it is out, and a client's own
disconnect crossing the server's close is no read error."""
import asyncio
import collections
import json
import random
import sqlite3
import time

import websockets

import ws_client
from frontend_server import scaled, wait_for
from test_admin_api import curl_json
from test_session_churn import open_rows, whole_log
from ws_client import ANSWER_WAIT, run

FOUNDER_X = (5001, "Founder X", "founder-x", "founder-x-pass", 5001, 0)
FOUNDER_Y = (5002, "Founder Y", "founder-y", "founder-y-pass", 5002, 0)
OWNER = (5003, "Olga Owner", "olga", "owner-password", 5003, 0x3F00001)
MEMBERS = [(5101 + i, f"Member {i}", f"member{i}", f"member-pass-{i}", 5101 + i, 0)
           for i in range(20)]
ROOM_X, ROOM_Y = 61, 62
TAGS = {ROOM_X: "stay-x", ROOM_Y: "stay-y"}
SECRET = "stay-rows-secret-0123456789abcdef"
CLOSED = (OSError, asyncio.TimeoutError, websockets.ConnectionClosed)


def start(seeded_server):
    users = [FOUNDER_X, FOUNDER_Y, OWNER] + MEMBERS
    conferences = [{"id": ROOM_X, "founder_id": FOUNDER_X[0], "name": "X", "tag": TAGS[ROOM_X]},
                   {"id": ROOM_Y, "founder_id": FOUNDER_Y[0], "name": "Y", "tag": TAGS[ROOM_Y]}]
    members = [(room, u[0]) for room in TAGS for u in users if u is not OWNER]
    server = seeded_server(users=users, conferences=conferences, members=members,
                           env={"MV_MAX_CONNECTIONS_PER_ADDRESS": "1000",
                                "MV_JWT_SECRET": SECRET,
                                # Every round's joins are served, and every session line is
                                # in the log the tests read.
                                "MV_CONFERENCE_JOINS_PER_MINUTE": "0",
                                "MV_LOG_SOURCE_BURST": "1000000",
                                "MV_LOG_LINES_PER_SECOND": "1000000"})
    server.tokens = {u[0]: ws_client.access_token(server, u) for u in users}
    return server


class Member:
    """One command session of a user, read by a task of its own so that it answers a put-out
    at once (on_put_out), as a client does; it counts its successful joins and put-outs, and
    keeps the order in which its join answers and put-outs came."""

    def __init__(self, server, user):
        self.server = server
        self.user = user
        self.ws = None
        self.reader = None
        self.answers = asyncio.Queue()
        self.joined = collections.Counter()  # successful joins per tag
        self.put_out = 0
        # Join answers (the result and the tag) and put-outs (None), in the order they came.
        self.told = []
        self.round_trips = 0
        # An async step of the test, run on the reader: it must not wait for what the reader
        # has still to read.
        self.on_put_out = None
        self.waiting = None

    async def log_on(self):
        self.ws = await ws_client.connect(self.server.port)
        frames = await ws_client.logon(self.ws, access_token=self.server.tokens[self.user[0]])
        assert ws_client.body_of(frames[-1])["result"] == 1, frames[-1]
        self.reader = asyncio.create_task(self.read())

    async def read(self):
        try:
            async for text in self.ws:
                if not isinstance(text, str):
                    continue
                name, body = ws_client.split(text)
                if name == "connect_to_conference_response":
                    self.told.append((body["result"], body.get("tag")))
                    await self.answers.put(body)
                elif name == "disconnect_from_conference":
                    self.told.append(None)
                    self.put_out += 1
                    if self.on_put_out:
                        await self.on_put_out(self)
                elif name == "media_addresses_list":
                    self.round_trips += 1
        except CLOSED:
            pass

    async def send(self, name, body):
        await ws_client.send(self.ws, name, body)

    async def join(self, tag):
        """Sends the join; the answer's result."""
        await self.send("connect_to_conference_request", {"tag": tag})
        return await self.answer(tag)

    async def answer(self, tag):
        body = await asyncio.wait_for(self.answers.get(), ANSWER_WAIT)
        if body["result"] == 1:
            self.joined[tag] += 1
        return body["result"]

    async def round_trip(self):
        """Asks the server for something and waits for the answer: whatever it wrote to this
        session before has arrived by then."""
        trips = self.round_trips
        await self.send("request_media_addresses", {})
        deadline = time.monotonic() + ANSWER_WAIT
        while self.round_trips == trips:
            assert time.monotonic() < deadline, "no media_addresses_list"
            await asyncio.sleep(0.01)

    async def wait_closed(self):
        """Waits until the server has closed the connection (after a "disconnect")."""
        await asyncio.wait_for(self.reader, ANSWER_WAIT)

    async def close(self):
        try:
            await self.ws.close()
        except CLOSED:
            pass
        if self.reader:
            await asyncio.wait_for(self.reader, ANSWER_WAIT)


def count(server, db_name, sql, *args):
    with sqlite3.connect(server.data / db_name) as db:
        n = db.execute(sql, args).fetchone()[0]
    db.close()
    return n


def stays_without_rows(server, members):
    """Per tag, the successful joins that have no call statistics row and no attendance row of
    their own (a stay that reused an earlier stay's row counts as one without)."""
    missing = {}
    for room, tag in TAGS.items():
        joins = sum(m.joined[tag] for m in members)
        stats = count(server, "history.db",
                      "select count(*) from call_stats where conference_tag = ?", tag)
        attendance = count(server, "stats.db",
                           "select count(*) from conference_attendance a join conference_sessions"
                           " s on s.id = a.session_id where s.conference_tag = ?", tag)
        missing[tag] = (joins - stats, joins - attendance)
    return missing


def settled(server):
    """Waits until no row is left open; the rows still open then, and the participants the
    statistics still count as present."""
    def still_open():
        found = open_rows(server)
        found["active participants"] = count(
            server, "stats.db",
            "select count(*) from conference_participants where active_connections > 0")
        return found
    wait_for(lambda: not any(still_open().values()), scaled(10, server.binary), 0.2)
    return still_open()


NOTHING_OPEN = {"call_stats": 0, "conference_attendance": 0, "conference_sessions": 0,
                "active participants": 0}


async def join_all(members, tag):
    results = await asyncio.gather(*(m.join(tag) for m in members))
    assert results == [1] * len(members), results


async def log_off(member):
    """The client's own "disconnect": the server ends the session and closes the connection."""
    try:
        await member.send("disconnect", {})
    except CLOSED:
        pass


# A founder's leave that shuts the conference down puts every member out in one step, then
# closes their rows one after another: members who log off as soon as they are put out must
# not leave theirs open.
def test_members_who_log_off_when_a_founders_leave_puts_them_out_leave_no_row_open(
        seeded_server):
    server = start(seeded_server)
    rounds = 10

    async def go():
        founder = Member(server, FOUNDER_X)
        await founder.log_on()
        everyone = [founder]
        for _ in range(rounds):
            members = [Member(server, u) for u in MEMBERS]
            await asyncio.gather(*(m.log_on() for m in members))
            everyone += members
            assert await founder.join(TAGS[ROOM_X]) == 1
            await join_all(members, TAGS[ROOM_X])
            for m in members:
                m.on_put_out = log_off
            await founder.send("disconnect_from_conference", {})
            await asyncio.gather(*(m.wait_closed() for m in members))
        await founder.close()
        return everyone
    everyone = run(go(), scaled(120, server.binary))

    assert settled(server) == NOTHING_OPEN
    assert stays_without_rows(server, everyone) == {TAGS[ROOM_X]: (0, 0), TAGS[ROOM_Y]: (0, 0)}


# An administrator's shutdown while members join: whoever it removes it puts out and closes,
# so a member answered success is never silently dropped (a ghost that believes itself in and
# whose rows stay open, for its next stay to reuse). The joins go out as the first member
# seated before is put out, while the shutdown is under way.
def test_an_administrators_shutdown_while_members_join_puts_out_everyone_it_removes(
        seeded_server):
    server = start(seeded_server)
    rounds = 20
    rng = random.Random(72)

    def shutdown():
        status, reply = curl_json(server, "POST", "admin_shutdown_conference",
                                  token=server.tokens[OWNER[0]], body=json.dumps({"id": ROOM_X}))
        assert (status, reply) == (200, {"message": "OK", "result": 200})

    async def late_join(m, under_way):
        try:
            await asyncio.wait_for(under_way.wait(), ANSWER_WAIT)
        except asyncio.TimeoutError:
            pass  # nobody seated was put out: the join still meets the conference's end
        await asyncio.sleep(rng.uniform(0.0, 0.005))
        await m.send("connect_to_conference_request", {"tag": TAGS[ROOM_X]})
        return await m.answer(TAGS[ROOM_X])

    async def go():
        members = [Member(server, u) for u in MEMBERS]
        await asyncio.gather(*(m.log_on() for m in members))
        ghosts = []
        for n in range(rounds):
            seated, joining = members[:10], members[10:]
            if n % 2:
                seated, joining = joining, seated
            await join_all(seated, TAGS[ROOM_X])
            before = {m.user[0]: (m.joined[TAGS[ROOM_X]], m.put_out) for m in members}
            under_way = asyncio.Event()

            async def started(_):
                under_way.set()
            for m in seated:
                m.on_put_out = started
            down = asyncio.create_task(asyncio.to_thread(shutdown))
            await asyncio.gather(*(late_join(m, under_way) for m in joining))
            await down
            for m in seated:
                m.on_put_out = None
            # Whoever joined after that shutdown had removed the others is put out by this one.
            await asyncio.to_thread(shutdown)
            deadline = time.monotonic() + scaled(5, server.binary)
            for m in members:
                joins, outs = before[m.user[0]]
                joins = m.joined[TAGS[ROOM_X]] - joins
                while m.put_out - outs < joins and time.monotonic() < deadline:
                    await asyncio.sleep(0.02)
                if m.put_out - outs < joins:
                    ghosts.append((n, m.user[2]))
        await asyncio.gather(*(m.close() for m in members))
        return members, ghosts
    members, ghosts = run(go(), scaled(150, server.binary))

    assert ghosts == [], "answered success, never put out and not in the conference"
    assert settled(server) == NOTHING_OPEN
    assert stays_without_rows(server, members) == {TAGS[ROOM_X]: (0, 0), TAGS[ROOM_Y]: (0, 0)}


# Members put out by a founder's leave who join the other conference at once: the new stay gets
# rows of its own however early it starts, and the rows of the stay that ended are closed.
def test_members_who_switch_conference_when_put_out_get_rows_for_every_stay(seeded_server):
    server = start(seeded_server)
    switches = 30

    async def go():
        founders = {ROOM_X: Member(server, FOUNDER_X), ROOM_Y: Member(server, FOUNDER_Y)}
        members = [Member(server, u) for u in MEMBERS]
        await asyncio.gather(*(m.log_on() for m in [*founders.values(), *members]))
        for room, founder in founders.items():
            assert await founder.join(TAGS[room]) == 1
        await join_all(members, TAGS[ROOM_X])
        here, there = ROOM_X, ROOM_Y
        for _ in range(switches):
            arrived = asyncio.Queue()

            async def switch(m, to=TAGS[there]):
                # Sent from the reader, at once; the answer is awaited beside it.
                await m.send("connect_to_conference_request", {"tag": to})
                m.waiting = asyncio.create_task(m.answer(to))
                m.waiting.add_done_callback(lambda t: arrived.put_nowait(t.result()))
            for m in members:
                m.on_put_out = switch
            await founders[here].send("disconnect_from_conference", {})
            results = [await asyncio.wait_for(arrived.get(), ANSWER_WAIT) for _ in members]
            assert results == [1] * len(members), results
            for m in members:
                m.on_put_out = None
            assert await founders[here].join(TAGS[here]) == 1
            here, there = there, here
        everyone = [*founders.values(), *members]
        # Open while they are in: every present member's stay has its row.
        present = count(server, "history.db", "select count(*) from call_stats where time_end "
                                              "is null")
        for m in everyone:
            await log_off(m)
        await asyncio.gather(*(m.wait_closed() for m in everyone))
        return everyone, present
    everyone, present = run(go(), scaled(120, server.binary))

    assert present == len(everyone)
    assert settled(server) == NOTHING_OPEN
    assert stays_without_rows(server, everyone) == {TAGS[ROOM_X]: (0, 0), TAGS[ROOM_Y]: (0, 0)}


# Clients that send "disconnect" and close their end at once: the server's close crosses
# theirs, which ends the read loop as a close does, never as a failed read.
def test_a_disconnect_that_crosses_the_servers_close_is_no_read_error(seeded_server):
    server = start(seeded_server)
    logoffs = 200

    async def one(user):
        ws = await ws_client.connect(server.port)
        try:
            frames = await ws_client.logon(ws, access_token=server.tokens[user[0]])
            assert ws_client.body_of(frames[-1])["result"] == 1, frames[-1]
            await ws_client.send(ws, "disconnect", {})
        finally:
            await ws.close()

    def ended():
        return whole_log(server).count("Logout :: Logouted (client_id: 51")

    async def go():
        for _ in range(logoffs // len(MEMBERS)):
            await asyncio.gather(*(one(u) for u in MEMBERS))
    before = ended()
    run(go(), scaled(120, server.binary))

    assert wait_for(lambda: ended() - before >= logoffs, scaled(10, server.binary))
    assert [line for line in whole_log(server).splitlines() if "WS read failed" in line] == []
