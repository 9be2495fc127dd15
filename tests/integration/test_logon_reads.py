"""What one user's logon reads, against the real server: a huge record of another user (a row
stored before names were bounded, with his personal contact group named after him) costs the
logon of a user who is not shown him nothing measurable."""
import asyncio
import sqlite3
import statistics
import time

import pytest

from test_admin_api import SECRET
from ws_client import body_of, connect, logon, name_of, run, tokens

VIEWER = (5001, "Vera", "vera", "vera-password")  # in no group: sees nobody but herself
OTHER = (5002, "Otto", "otto", "otto-password")   # in the base group
BIG_NAME = 16 * 1024 * 1024
LOGONS = 15


def seed(db):
    for user_id, name, login, password in (VIEWER, OTHER):
        db.execute("insert into clients (id, name, login, password, number, grants, type) "
                   "values (?, ?, ?, ?, ?, 0, 1)", (user_id, name, login, password, user_id))
    db.execute("insert into client_groups (client_id, group_id) values (?, 1)", (OTHER[0],))
    # His personal contacts, named after him as the server names them.
    db.execute("insert into groups (parent_id, tag, name, grants, owner_id) values "
               "(0, ?, ?, 2, ?)", (OTHER[2], OTHER[1], OTHER[0]))


@pytest.fixture
def server(seeded_server):
    return seeded_server(seed=seed, env={"MV_JWT_SECRET": SECRET})


def give_other_a_huge_name(server):
    big = "O" * BIG_NAME
    with sqlite3.connect(server.main_db) as db:
        db.execute("update clients set name = ? where id = ?", (big, OTHER[0]))
        # His personal contact group carries his name too.
        db.execute("update groups set name = ? where grants = 2 and owner_id = ?",
                   (big, OTHER[0]))
        changed = db.execute("select count(*) from groups where grants = 2 and owner_id = ? "
                             "and length(name) = ?", (OTHER[0], BIG_NAME)).fetchone()[0]
    db.close()
    return changed


async def logon_time(port, token):
    """Seconds from the connect_request to the last list a fresh client is sent."""
    async with connect(port) as ws:
        started = time.perf_counter()
        frames = await logon(ws, access_token=token)
        assert body_of(frames[-1])["result"] == 1, frames[-1]
        while name_of(frames[-1]) != "conferences_list":
            text = await asyncio.wait_for(ws.recv(), 30)
            if isinstance(text, str):
                frames.append(text)
        took = time.perf_counter() - started
        names = {name_of(f) for f in frames}
        lists = [body_of(f) for f in frames if name_of(f) == "contact_list"]
    assert {"group_list", "contact_list"} <= names, names
    shown = {m["id"] for body in lists for m in body.get("members", [])}
    assert OTHER[0] not in shown, shown
    return took


def median_logon(server, token):
    async def go():
        return [await logon_time(server.port, token) for _ in range(LOGONS)]
    return statistics.median(run(go(), 300))


def test_a_huge_record_of_another_user_does_not_slow_a_logon(server):
    token = tokens(server, VIEWER[2], VIEWER[3])[0]
    median_logon(server, token)  # warm-up: connections, caches
    small = median_logon(server, token)
    private_groups = give_other_a_huge_name(server)
    big = median_logon(server, token)
    print(f"median logon: {small * 1000:.1f} ms with a small record of another user, "
          f"{big * 1000:.1f} ms with his {BIG_NAME >> 20} MiB name "
          f"(personal groups renamed: {private_groups})")
    # Reading his name once costs more than this: the logon must not read it at all.
    assert private_groups == 1
    assert big - small < 0.015, (small, big)
