"""A conference renamed while members join and leave it, against the real server: its founder
saves it under a new tag a few milliseconds before or after the members' joins reach the
server, round after round. Whoever was answered "joined" and was not put out is seated, and
nobody else is: the members' own view, the registry's participants (the administration
listing) and the participant count of the conference lists agree after every round; a leave
after the rename takes the member out of the conference under its new tag."""
import asyncio

import pytest

from frontend_server import seed_rows
from test_admin_api import OWNER, SECRET, curl_json
from ws_client import log_on, run, tokens

ALICE = (6001, "Alice", "alice", "alice-password", 6001, 1)  # the founder
MEMBERS = [(6002 + i, f"M{i}", f"m{i}", f"m{i}-password", 6002 + i, 0) for i in range(6)]
CID = 71
ROUNDS = 160
# When the rename is sent, in seconds against the joins: before them to just after.
OFFSETS = (-0.006, 0.002)


@pytest.fixture
def server(seeded_server):
    users = [OWNER[:4] + (OWNER[0], OWNER[4]), ALICE] + MEMBERS
    srv = seeded_server(
        seed=lambda db: seed_rows(
            db, users=users,
            conferences=[{"id": CID, "founder_id": ALICE[0], "name": "Race", "tag": "race0"}],
            members=[(CID, u[0], 0x2000, rank) for rank, u in enumerate([ALICE] + MEMBERS)]),
        # The members join round after round, and every change of the lists is told at once.
        env={"MV_JWT_SECRET": SECRET, "MV_CONFERENCE_JOINS_PER_MINUTE": "0",
             "MV_CONFERENCE_LIST_WINDOW_MS": "0"})
    srv.owner = tokens(srv, OWNER[2], OWNER[3])[0]
    return srv


def seated(server):
    """The user ids the registry holds in the conference, found by its id."""
    status, doc = curl_json(server, "GET", f"admin_conferences?conference_id={CID}",
                            token=server.owner)
    assert status == 200, doc
    return sorted(c["id"] for c in doc["conferences"][0]["live_clients"])


def rename(tag):
    return {"action": 2, "conference": {"id": CID, "tag": tag, "name": "Race",
                                        "founder_id": ALICE[0],
                                        "members": [{"id": u[0]} for u in [ALICE] + MEMBERS]}}


async def after(delay, coro):
    await asyncio.sleep(max(delay, 0))
    return await coro


async def round_of(server, alice, members, tag, new_tag, offset):
    """One round: the joins under `tag` and the rename to `new_tag`, `offset` seconds apart.
    Answers which members think they are in."""
    join = {"tag": tag}
    sends = [after(offset, alice.send("conference_update_request", rename(new_tag)))]
    sends += [after(-offset, m.send("connect_to_conference_request", join)) for m in members]
    await asyncio.gather(*sends)
    renamed = await alice.expect("conference_update_response")
    assert renamed["result"] == 1, renamed
    answers = [(await m.expect("connect_to_conference_response"))["result"] for m in members]
    # A join that the rename overtook is done once its answer and what follows it have left.
    await asyncio.sleep(0.05)
    inside = []
    for m, result in zip(members, answers):
        put_out = await m.poll("disconnect_from_conference", 0.005)
        inside.append(result == 1 and put_out is None)
    return answers, inside


async def listed_participants(alice, shown):
    """The participant count the founder's client shows once the lists are quiet: it applies
    every "conferences_list" frame in turn, as a client does, starting from what it showed."""
    for name, body in await alice.drain(0.1):
        if name != "conferences_list":
            continue
        for c in body:
            if c["id"] == CID:
                shown = c.get("participants_count", 0)
    alice.frames.clear()
    return shown


def test_joins_and_leaves_that_cross_a_rename_stay_with_the_conference(server):

    async def go():
        alice = await log_on(server.port, ALICE, settle_on="conferences_list")
        members = [await log_on(server.port, u, in_order=True, settle_on="conferences_list")
                   for u in MEMBERS]
        failures = []
        joined = 0
        shown = await listed_participants(alice, 0)
        for n in range(ROUNDS):
            tag, new_tag = f"race{n}", f"race{n + 1}"
            # Swept across the range, a little further each round.
            offset = OFFSETS[0] + (OFFSETS[1] - OFFSETS[0]) * ((n * 7) % ROUNDS) / ROUNDS
            answers, inside = await round_of(server, alice, members, tag, new_tag, offset)
            joined += answers.count(1)
            believed = sorted(u[0] for u, i in zip(MEMBERS, inside) if i)
            registry = await asyncio.to_thread(seated, server)
            count = shown = await listed_participants(alice, shown)
            if believed != registry or count != len(registry):
                failures.append((n, round(offset * 1000, 1), answers, believed, registry, count))
            # Everybody leaves, by the tag the conference has now for the members' clients.
            for m in members:
                await m.send("disconnect_from_conference", {})
            for _ in range(100):
                if not await asyncio.to_thread(seated, server):
                    break
                await asyncio.sleep(0.02)
            else:
                failures.append((n, "still seated after every member left",
                                 await asyncio.to_thread(seated, server)))
            for m in members:
                m.frames.clear()
            shown = await listed_participants(alice, shown)
        for c in [alice] + members:
            await c.close()
        return failures, joined

    failures, joined = run(go(), timeout=600)
    told_out = [f for f in failures if len(f) == 6 and f[3] != f[4]]
    miscounted = [f for f in failures if len(f) == 6 and f[3] == f[4]]
    assert failures == [], (f"{len(told_out)} rounds where the members' view and the registry "
                            f"differ, {len(miscounted)} where the lists count otherwise",
                            told_out[:5], miscounted[:5], failures[:5])
    assert joined > ROUNDS, f"only {joined} joins were answered: the rounds tested little"
