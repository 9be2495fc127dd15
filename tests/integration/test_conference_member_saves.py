"""A member save replaces a conference's member list in one step, in the real server. While the
founder and an administrator save its list of 2,000 members again and again, the members listed
last and users who are not listed ask to join it over and over: the member rule lets every
listed member pass every time, and nobody else ever. (A list rebuilt one member at a time lacks
its last members for as long as the rebuild takes, which grows with the list.)

The conference's running time is up (a runtime limit that ended a minute ago), so a join that
passes the member rule is answered "time expired" (5) and one that fails it "not allowed" (3):
nobody is seated, and every join is only the admission, as many of them as the server takes."""
import asyncio
import json
import time

import ws_client
from frontend_server import scaled
from test_admin_api import OWNER, SECRET, curl_json
from test_conference_stay_rows import Member
from ws_client import run

FOUNDER = (5401, "Fay Founder", "fay", "founder-pass", 5401, 1)  # may edit her conferences
ADMIN = OWNER[:4] + (OWNER[0], OWNER[4])
LISTED = [(10001 + i, f"Listed {i}", f"listed{i}", f"listed-pass-{i}", 10001 + i, 0)
          for i in range(2000)]
JOINERS = LISTED[-6:]
OUTSIDERS = [(5901 + i, f"Outsider {i}", f"outsider{i}", f"outsider-pass-{i}", 5901 + i, 0)
             for i in range(4)]
ROOM, TAG = 81, "member-saves"
SAVES = 60  # of each kind
IN_FLIGHT = 8  # asks each user has under way
NOT_ALLOWED, TIME_EXPIRED = 3, 5


def time_is_up(db):
    now = int(time.time())
    db.execute("insert into conference_runtime_limits (conference_id, started_at, ends_at, "
               "updated_by, updated_at) values (?, ?, ?, ?, ?)",
               (ROOM, now - 120, now - 60, FOUNDER[0], now - 120))


def test_joins_meet_the_member_list_before_or_after_a_save_never_half_saved(seeded_server):
    """The founder (by her own edit) and an administrator save the same list over and over.
    Meanwhile the last six listed members and four users who are not listed ask to join, each
    with a few asks under way at once. Counted: a listed member refused by the member rule, a user who
    is not listed let past it."""
    server = seeded_server(
        users=[FOUNDER, ADMIN] + LISTED + OUTSIDERS,
        conferences=[{"id": ROOM, "founder_id": FOUNDER[0], "name": "Saved", "tag": TAG}],
        members=[(ROOM, u[0], 0, rank) for rank, u in enumerate(LISTED)], seed=time_is_up,
        env={"MV_MAX_CONNECTIONS_PER_ADDRESS": "1000", "MV_JWT_SECRET": SECRET,
             "MV_CONFERENCE_JOINS_PER_MINUTE": "0"})
    server.tokens = {u[0]: ws_client.access_token(server, u)
                     for u in [ADMIN] + JOINERS + OUTSIDERS}
    listed = [{"id": u[0], "grants": 0} for u in LISTED]

    def admin_saves():
        for _ in range(SAVES):
            status, reply = curl_json(server, "POST", "admin_save_conference_members",
                                      token=server.tokens[ADMIN[0]],
                                      body=json.dumps({"conference_id": ROOM, "members": listed}))
            assert status == 200, reply

    async def go():
        founder = await ws_client.log_on(server.port, FOUNDER, in_order=True)
        askers = [Member(server, u) for u in JOINERS + OUTSIDERS]
        await asyncio.gather(*(m.log_on() for m in askers))
        saving = asyncio.Event()
        saving.set()
        answers = {m.user[2]: [] for m in askers}

        async def founder_saves():
            for _ in range(SAVES):
                await founder.send("conference_update_request", {"action": 2, "conference": {
                    "id": ROOM, "tag": TAG, "name": "Saved", "founder_id": FOUNDER[0],
                    "type": 0, "members": listed}})
                answer = await founder.expect("conference_update_response")
                assert answer["result"] == 1, answer
                founder.frames.clear()

        async def asks(m):
            # A few asks under way at once, each answered in turn.
            for _ in range(IN_FLIGHT):
                await m.send("connect_to_conference_request", {"tag": TAG})
            while saving.is_set():
                answers[m.user[2]].append(await m.answer(TAG))
                await m.send("connect_to_conference_request", {"tag": TAG})
            for _ in range(IN_FLIGHT):
                answers[m.user[2]].append(await m.answer(TAG))

        try:
            asking = [asyncio.create_task(asks(m)) for m in askers]
            try:
                await asyncio.gather(founder_saves(), asyncio.to_thread(admin_saves))
            finally:
                saving.clear()
            await asyncio.gather(*asking)
            return answers
        finally:
            await asyncio.gather(*(m.close() for m in askers))
            await founder.close()
    answers = run(go(), scaled(240, server.binary))

    joiners = [answers[u[2]] for u in JOINERS]
    outsiders = [answers[u[2]] for u in OUTSIDERS]
    assert {a for each in joiners for a in each} <= {TIME_EXPIRED, NOT_ALLOWED}, joiners
    assert {a for each in outsiders for a in each} <= {TIME_EXPIRED, NOT_ALLOWED}, outsiders
    asked = sum(map(len, joiners))
    refused = sum(each.count(NOT_ALLOWED) for each in joiners)
    let_in = sum(each.count(TIME_EXPIRED) for each in outsiders)
    assert asked > 20 * SAVES, asked  # the joins went on through the saves
    assert refused == 0, f"{refused} of {asked} joins of listed members refused"
    assert let_in == 0, "users who are not listed let past the member rule"
