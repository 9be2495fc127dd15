"""Conference lists on a server holding many conferences, against the real server: while one
member joins and leaves a conference as fast as he can, the sessions that read their lists get
only what changed, a few frames a second at most, and stay connected; a client logging on meanwhile
gets its answer and whole list, and its chat goes through. One user who asks for his list again
and again gets it as often as his bound lets. Each test prints what was sent and how long the
logon took."""
import asyncio
import os
import time

from frontend_server import insert_user, suite_slowdown
from ws_client import body_of, connect, log_on, name_of, password_logon, run

# Scaled for CI; MV_TEST_LIST_CONFERENCES=1024 gives the figures of a large server.
CONFERENCES = int(os.environ.get("MV_TEST_LIST_CONFERENCES", "256"))
FOUNDERS = 16
MEMBERS = 20              # members of every conference
SCHEDULE = 100            # schedule entries of every conference
LOOP_SECONDS = 6
WINDOW_MS = 1000          # ListWindowMs, the default

# Users: founders 2001.., members 3001..; member 3001 loops, 3002..3006 read, 3007 logs on.
FOUNDER_IDS = [2001 + i for i in range(FOUNDERS)]
MEMBER_IDS = [3001 + i for i in range(MEMBERS)]
LOOPER, READERS, NEWCOMER = MEMBER_IDS[0], MEMBER_IDS[1:6], MEMBER_IDS[6]


def user(uid):
    return (uid, f"User {uid}", f"user{uid}", f"password-{uid}", uid)


def seed(db):
    for uid in FOUNDER_IDS + MEMBER_IDS:
        insert_user(db, *user(uid), 1)
    conferences, schedules, members = [], [], []
    for c in range(CONFERENCES):
        cid = 100 + c
        conferences.append((cid, FOUNDER_IDS[c % FOUNDERS], f"Conference {c}", f"c{c}",
                            f"Description of conference {c}"))
        schedules += [(cid, 1700000000 + 3600 * s, 0 if s % 2 else 1 << (s % 7), 3600)
                      for s in range(SCHEDULE)]
        members += [(cid, uid, 8192, rank) for rank, uid in enumerate(MEMBER_IDS)]
    db.executemany("insert into conferences (id, founder_id, name, tag, descr, type, grants, "
                   "creation_time) values (?, ?, ?, ?, ?, 0, 0, 0)", conferences)
    db.executemany("insert into conference_scheduler (conference_id, schedule_time, weak_days, "
                   "time_limit) values (?, ?, ?, ?)", schedules)
    db.executemany("insert into conference_clients (conference_id, client_id, grants, rank) "
                   "values (?, ?, ?, ?)", members)


def start(seeded_server, **env):
    return seeded_server(seed=seed, env=env)


class Reader:
    """A logged-on session that takes every frame as it comes, counting its conference lists
    (after its logon's whole list) and keeping the other frames."""

    def __init__(self, client):
        self.client = client
        self.lists = []  # the number of conferences in each list
        self.bytes = 0
        self.others = []  # (name, body)
        self.closed = None
        self.arrived = asyncio.Condition()
        self.task = asyncio.ensure_future(self._read())

    async def _read(self):
        try:
            async for text in self.client.ws:
                if not isinstance(text, str):
                    continue
                if name_of(text) == "conferences_list":
                    self.lists.append(len(body_of(text)))
                    self.bytes += len(text)
                    continue
                async with self.arrived:
                    self.others.append((name_of(text), body_of(text)))
                    self.arrived.notify_all()
        except Exception as e:  # the connection dropped
            self.closed = e
        if self.closed is None:
            self.closed = self.client.ws.close_code

    async def expect(self, name, test, timeout):
        def found():
            return next((b for n, b in self.others if n == name and test(b)), None)
        async with self.arrived:
            await asyncio.wait_for(self.arrived.wait_for(lambda: found() is not None), timeout)
            return found()

    def reset(self):
        self.lists, self.bytes = [], 0

    async def close(self):
        await self.client.close()
        self.task.cancel()


async def loop_join_and_leave(port, seconds):
    """The looping member: join, wait for the answer, leave, as often as he can; the joins
    answered (result 1) and refused (others)."""
    member = await log_on(port, user(LOOPER), settle_on="conferences_list")
    answered, refused = 0, 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        await member.send("connect_to_conference_request", {"tag": "c0"})
        answer = await member.expect("connect_to_conference_response")
        if answer["result"] == 1:
            answered += 1
            await member.send("disconnect_from_conference", {})
        else:
            refused += 1
        member.frames.clear()
    await member.close()
    return answered, refused


async def timed_logon(port, who):
    """(seconds to the logon's answer, seconds to its whole list, the list's length)."""
    started = time.monotonic()
    ws, answer = await password_logon(port, who[2], who[3])
    answered = time.monotonic() - started
    assert answer["result"] == 1, answer
    while True:
        text = await asyncio.wait_for(ws.recv(), 30 * suite_slowdown())
        if isinstance(text, str) and name_of(text) == "conferences_list":
            listed = time.monotonic() - started
            length = len(body_of(text))
            break
    await ws.close()
    return answered, listed, length


def test_a_members_join_and_leave_loop_sends_only_what_changed(seeded_server):
    # The member loops as fast as he can: his joins are not bounded, or after the first minute's
    # he would join once a second, leave at once, and a list read a moment later rightly shows
    # nothing changed.
    server = start(seeded_server, MV_CONFERENCE_JOINS_PER_MINUTE="0")
    slow = suite_slowdown()

    async def go():
        quiet_logon = await timed_logon(server.port, user(NEWCOMER))
        readers = [Reader(await log_on(server.port, user(uid), settle_on="conferences_list"))
                   for uid in READERS]
        for r in readers:
            r.reset()
        loop = asyncio.ensure_future(loop_join_and_leave(server.port, LOOP_SECONDS * slow))
        await asyncio.sleep(1)  # the loop runs
        # A client logs on meanwhile and writes to a reader.
        busy_logon = await timed_logon(server.port, user(NEWCOMER))
        newcomer = await log_on(server.port, user(NEWCOMER), settle_on="conferences_list")
        sent_at = time.monotonic()
        await newcomer.send("delivery_messages", [dict(guid="during-loop", type=1, status=1,
                                                       subscriber_id=READERS[0],
                                                       text="still here?")])
        got = await readers[0].expect("delivery_messages",
                                      lambda b: b[0]["guid"] == "during-loop", 10 * slow)
        chat = time.monotonic() - sent_at
        answered, refused = await loop
        await asyncio.sleep(2 * WINDOW_MS / 1000)  # the last change goes out
        await newcomer.close()
        for r in readers:
            await r.close()
        return quiet_logon, busy_logon, chat, got, answered, refused, readers
    quiet_logon, busy_logon, chat, got, answered, refused, readers = run(go(), 180 * slow)

    frames = [len(r.lists) for r in readers]
    sizes = [max(r.lists, default=0) for r in readers]
    sent = sum(r.bytes for r in readers)
    print(f"{CONFERENCES} conferences: logon quiet {quiet_logon[0] * 1000:.0f} ms (list "
          f"{quiet_logon[1] * 1000:.0f} ms), during the loop {busy_logon[0] * 1000:.0f} ms "
          f"(list {busy_logon[1] * 1000:.0f} ms); chat {chat * 1000:.0f} ms; loop "
          f"{answered} joins answered, {refused} refused in {LOOP_SECONDS * slow:.0f} s; "
          f"{len(readers)} readers got {sum(frames)} lists ({frames}), {sent} bytes, the "
          f"largest holding {max(sizes)} conferences")
    assert got[0]["text"] == "still here?"
    assert busy_logon[2] == CONFERENCES, "the whole list at logon"
    assert busy_logon[1] < 10 * slow, busy_logon
    assert all(r.closed is None or r.closed == 1000 for r in readers), \
        [r.closed for r in readers]
    assert "slow consumer" not in server.log
    # Only the looped conference, once per window at most.
    assert max(sizes) == 1, sizes
    windows = (LOOP_SECONDS * slow + 4) * 1000 / WINDOW_MS
    assert max(frames) <= windows + 2, frames


def test_one_users_list_requests_are_bounded(seeded_server):
    # Six a minute: the burst of six, and the requests sent while one waits are that one.
    server = start(seeded_server, MV_CONFERENCE_LIST_REQUESTS_PER_MINUTE="6")
    slow = suite_slowdown()

    async def go():
        sessions = [Reader(await log_on(server.port, user(READERS[0]),
                                        settle_on="conferences_list")) for _ in range(2)]
        other = await log_on(server.port, user(READERS[1]), settle_on="conferences_list")
        for r in sessions:
            r.reset()
        for _ in range(25):
            for r in sessions:
                await r.client.send("conferences_list", {})
        await other.send("conferences_list", {})
        listed = await other.expect("conferences_list", timeout=10 * slow)
        # What the requests bring comes in: until more than the bound came, or none for a while.
        deadline = time.monotonic() + 30 * slow
        seen, quiet_since = -1, time.monotonic()
        while time.monotonic() < deadline:
            count = sum(len(r.lists) for r in sessions)
            if count > 7 or (count > 0 and time.monotonic() - quiet_since > 3 * slow):
                break
            if count != seen:
                seen, quiet_since = count, time.monotonic()
            await asyncio.sleep(0.1)
        for c in sessions + [other]:
            await c.close()
        return [len(r.lists) for r in sessions], len(listed)
    got, other = run(go(), 120 * slow)
    print(f"50 requests of one user's two sessions answered with {sum(got)} lists ({got}); "
          f"another user's request answered with {other} conferences")
    assert other == CONFERENCES
    assert 1 <= sum(got) <= 7, got
