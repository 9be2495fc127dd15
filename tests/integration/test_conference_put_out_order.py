"""The put-outs of a conference's removal reach its members before anything they are answered
afterwards, in the real server. While an administrator's shutdown or deletion of a conference is
under way, its members switch to another conference on their own; each is answered there, and
none is then told that he is out while the server keeps him seated where he was answered."""
import asyncio
import json

import pytest

import ws_client
from frontend_server import async_wait_for, scaled
from test_admin_api import OWNER, SECRET, curl_json
from test_conference_stay_rows import Member
from test_media_shutdown_switch import HOLD, HeldWrites
from ws_client import run

FOUNDER = (5201, "Fay Founder", "fay", "founder-pass", 5201, 0)
ADMIN = OWNER[:4] + (OWNER[0], OWNER[4])
MEMBERS = [(5301 + i, f"Member {i}", f"member{i}", f"member-pass-{i}", 5301 + i, 0)
           for i in range(16)]
FROM, TO = 71, 72
TAGS = {FROM: "put-out-from", TO: "put-out-to"}
ENTERED = f"connected to the conference: {TAGS[FROM]}"


def start(seeded_server):
    users = [FOUNDER, ADMIN] + MEMBERS
    conferences = [{"id": room, "founder_id": FOUNDER[0], "name": tag, "tag": tag}
                   for room, tag in TAGS.items()]
    members = [(room, u[0]) for room in TAGS for u in MEMBERS]
    server = seeded_server(users=users, conferences=conferences, members=members,
                           env={"MV_MAX_CONNECTIONS_PER_ADDRESS": "1000",
                                "MV_JWT_SECRET": SECRET,
                                "MV_CONFERENCE_JOINS_PER_MINUTE": "0"})
    server.tokens = {u[0]: ws_client.access_token(server, u) for u in users}
    return server


def removed(server, route):
    status, reply = curl_json(server, "POST", route, token=server.tokens[ADMIN[0]],
                              body=json.dumps({"id": FROM}))
    assert (status, reply) == (200, {"message": "OK", "result": 200}), reply


def seated(server, room):
    status, doc = curl_json(server, "GET", f"admin_conferences?conference_id={room}",
                            token=server.tokens[ADMIN[0]])
    assert status == 200, doc
    return {c["id"] for conference in doc["conferences"] for c in conference["live_clients"]}


@pytest.mark.parametrize("route", ["admin_shutdown_conference", "admin_delete_conference"],
                         ids=["shutdown", "deletion"])
def test_members_who_switch_during_a_removal_are_never_told_out_where_they_sit(seeded_server,
                                                                               route):
    """Sixteen members sit in one conference. An administrator removes it (a shutdown or a
    deletion); its closing of their statistics rows waits a moment for the history database,
    held by another process. As soon as one of them is told he is out, every member joins the
    other conference, without waiting for his own notice. Counted per member: a put-out that
    reaches him after he was answered in the other conference, while he sits there."""
    server = start(seeded_server)

    async def go():
        members = [Member(server, u) for u in MEMBERS]
        await asyncio.gather(*(m.log_on() for m in members))
        try:
            entered = server.log.count(ENTERED)
            results = await asyncio.gather(*(m.join(TAGS[FROM]) for m in members))
            assert results == [1] * len(members), results
            # Their joins are over, their rows written, before the lock is taken.
            await async_wait_for(lambda: server.log.count(ENTERED) == entered + len(members))
            held = HeldWrites(server)
            try:
                removal = asyncio.create_task(asyncio.to_thread(removed, server, route))
                await async_wait_for(lambda: any(m.put_out for m in members))
                for m in members:
                    await m.send("connect_to_conference_request", {"tag": TAGS[TO]})
                # Joins answered meanwhile wait for the lock too, after their answers.
                await asyncio.sleep(HOLD)
            finally:
                held.release()
            results = await asyncio.gather(*(m.answer(TAGS[TO]) for m in members))
            assert results == [1] * len(members), results
            await removal
            for m in members:
                await m.round_trip()
            there = await asyncio.to_thread(seated, server, TO)
            told_out = []
            for m in members:
                answered = m.told.index((1, TAGS[TO]))
                if m.user[0] in there and None in m.told[answered:]:
                    told_out.append(m.user[2])
            return told_out, there
        finally:
            await asyncio.gather(*(m.close() for m in members))
    told_out, there = run(go(), scaled(120, server.binary))

    assert len(there) == len(MEMBERS), there
    assert told_out == [], "told out of the conference they were answered in and sit in"
