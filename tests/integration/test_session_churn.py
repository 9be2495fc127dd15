"""A churn of a few hundred clients against the real server for a minute: they log on, join and
leave stored conferences (whose founders' leaves shut them down), log off, or drop their
connections and leave stale sessions behind for a later logon of the same user to restore or for
the sweeps to end. Afterwards every session was ended exactly once (each command session that
logged on was logged out, restored or removed as a leftover, once: the server's log says which)
and every call statistics, attendance and conference-session row is closed."""
import asyncio
import random
import re
import sqlite3
import time

import websockets

import ws_client
from frontend_server import scaled, wait_for
from ws_client import run

USERS = [(2001 + i, f"User {i}", f"churn{i}", f"secret{i}", i + 1, 1) for i in range(40)]
TAGS = ["churn-a", "churn-b", "churn-c", "churn-d"]
CLIENTS = 250
CHURN_SECONDS = 60
# Stale sessions end after their 20 s grace on the work timer's next sweep.
SETTLE_SECONDS = 60

CONNECTED = re.compile(r"LogonClient :: Connected \(sid_login: ")
LOGGED_OUT = re.compile(r"Logout :: Logouted \(client_id: \d+, connection_id: \d+, client_socket")
RESTORED = re.compile(r"LogonClient :: Restored stale command session ")
LEFTOVER = re.compile(r"LogonClient :: Removed leftover stale command session ")


CLOSED = (OSError, asyncio.TimeoutError, websockets.ConnectionClosed)


def whole_log(server):
    """The log with its rotated parts, oldest first; none of it may have been rotated away."""
    parts = sorted(server.logs.glob("mvserver*.log"), key=lambda p: p.stat().st_mtime)
    assert len(parts) <= 3, "part of the log was rotated away: fewer clients or longer stays"
    return "".join(p.read_text(errors="replace") for p in parts)


def counts(log):
    return {name: len(rx.findall(log)) for name, rx in
            (("connected", CONNECTED), ("logged_out", LOGGED_OUT), ("restored", RESTORED),
             ("leftover", LEFTOVER))}


def ended_once(c):
    return c["connected"] == c["logged_out"] + c["restored"] + c["leftover"]


def open_rows(server):
    found = {}
    for db_name, table, column in (("history.db", "call_stats", "time_end"),
                                   ("stats.db", "conference_attendance", "left_at"),
                                   ("stats.db", "conference_sessions", "ended_at")):
        with sqlite3.connect(server.data / db_name) as db:
            found[table] = db.execute(
                f"select count(*) from {table} where {column} is null").fetchone()[0]
        db.close()
    return found


def rows(server, db_name, table):
    with sqlite3.connect(server.data / db_name) as db:
        n = db.execute(f"select count(*) from {table}").fetchone()[0]
    db.close()
    return n


async def read_for(ws, seconds):
    """Reads and drops frames for that long (the server's queue to us never fills)."""
    deadline = time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        try:
            await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            return


async def churn(port, tokens, index, deadline, refusals):
    rng = random.Random(index)
    user = USERS[index % len(USERS)]
    while time.monotonic() < deadline:
        ws = await ws_client.connect(port)
        try:
            await one_stay(ws, rng, tokens[user[0]], refusals)
        except CLOSED:
            pass
        finally:
            try:
                await ws.close()
            except CLOSED:
                pass  # the server ended it first (a "disconnect")


async def one_stay(ws, rng, token, refusals):
    frames = await ws_client.logon(ws, access_token=token)
    answer = ws_client.body_of(frames[-1])
    if answer["result"] != 1:
        refusals.append(answer)
        return
    await read_for(ws, rng.uniform(0.0, 5.0))
    if rng.random() < 0.7:
        await ws_client.send(ws, "connect_to_conference_request", {"tag": rng.choice(TAGS)})
        await read_for(ws, rng.uniform(0.0, 6.0))
        if rng.random() < 0.5:
            await ws_client.send(ws, "disconnect_from_conference", {})
            await read_for(ws, rng.uniform(0.0, 0.1))
    if rng.random() < 0.4:
        await ws_client.send(ws, "disconnect", {})
        await read_for(ws, 0.05)
    # Otherwise the connection drops: a stale session for a later logon or the sweeps.


def test_a_minute_of_churn_ends_every_session_once_and_closes_every_row(seeded_server):
    conferences = [{"id": 900 + i, "founder_id": USERS[i][0], "name": tag.title(), "tag": tag}
                   for i, tag in enumerate(TAGS)]
    members = [(c["id"], u[0]) for c in conferences for u in USERS]
    server = seeded_server(users=USERS, conferences=conferences, members=members,
                           env={"MV_MAX_CONNECTIONS_PER_ADDRESS": "1000",
                                "MV_JWT_SECRET": "churn-test-secret",
                                # Every session line is the ledger read below: none held back.
                                "MV_LOG_SOURCE_BURST": "1000000",
                                "MV_LOG_LINES_PER_SECOND": "1000000"})
    tokens = {u[0]: ws_client.access_token(server, u) for u in USERS}

    async def go():
        refusals = []
        deadline = time.monotonic() + CHURN_SECONDS
        await asyncio.gather(*(churn(server.port, tokens, i, deadline, refusals)
                               for i in range(CLIENTS)))
        return refusals
    refusals = run(go(), CHURN_SECONDS + 120)
    assert refusals == []

    settled = wait_for(lambda: ended_once(counts(whole_log(server))) and
                       not any(open_rows(server).values()), scaled(SETTLE_SECONDS, server.binary),
                       0.5)
    c = counts(whole_log(server))
    assert c["connected"] > 4 * CLIENTS and c["restored"] > 0 and c["leftover"] > 0, c
    assert rows(server, "history.db", "call_stats") > CLIENTS, "the clients joined conferences"
    assert settled and ended_once(c), (c, open_rows(server))
    assert open_rows(server) == {"call_stats": 0, "conference_attendance": 0,
                                 "conference_sessions": 0}
