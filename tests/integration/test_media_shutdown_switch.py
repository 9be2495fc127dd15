"""A conference's shutdown withdraws only the media of that conference, in the real server: the
members its founder's leave puts out join another conference the moment they are told, and are
offered its speaker's microphone; whenever the shutdown's withdrawal reaches each of them, every
one keeps his receiver on the relay."""
import asyncio
import sqlite3

from frontend_server import async_wait_for
from media_client import ALICE, CAROL, MICROPHONE, log_on
from media_client import run as run_for
from test_admin_api import OWNER, SECRET, curl_json
from ws_client import tokens

FROM, TO = "switch-from", "switch-to"
MEMBERS = [(4001 + i, f"Member {i}", f"member{i}", f"password-{i}") for i in range(24)]
ROUNDS = 2
HOLD = 1.0  # seconds, well within the server's busy timeout
SHUTDOWN = f"Conference {FROM} shutdown after client"
ENTERED = f"connected to the conference: {FROM}"


def host(i):
    return f"127.0.1.{1 + i}"


def relay_receivers(server, owner):
    status, doc = curl_json(server, "GET", "admin_dashboard", token=owner)
    assert status == 200, doc
    return doc["media"]["active_receivers"]


class HeldWrites:
    """The history database's write lock, taken by another process: the shutdown closes each
    put-out member's call statistics there before withdrawing his media, so while the lock is
    held the shutdown waits before its first member (within the server's busy timeout), and the
    members' joins of the next conference run up to their own statistics row, their offers sent.
    The real database file, only slower for a moment."""

    def __init__(self, server):
        self.db = sqlite3.connect(server.data / "history.db", isolation_level=None)
        self.db.execute("begin immediate")

    def release(self):
        self.db.execute("rollback")
        self.db.close()


def test_members_put_out_by_a_shutdown_keep_what_their_next_conference_gave_them(seeded_server):
    """Alice founds the conference the members are in; Carol speaks in another one. Alice
    leaves, which shuts hers down; each member, put out, joins Carol's at once and is offered
    her microphone before the shutdown has withdrawn his media. Once the shutdown is over the
    relay holds one receiver of it per member, round after round."""
    server = seeded_server(
        users=[u + (1, 1) for u in (ALICE, CAROL)] + [u + (u[0], 1) for u in MEMBERS]
        + [OWNER[:4] + (OWNER[0], OWNER[4])],
        conferences=[{"id": 7, "founder_id": ALICE[0], "name": "From", "tag": FROM, "type": 0},
                     {"id": 8, "founder_id": CAROL[0], "name": "To", "tag": TO, "type": 0}],
        env={"MV_JWT_SECRET": SECRET, "MV_CONFERENCE_JOINS_PER_MINUTE": "0"})
    owner = tokens(server, OWNER[2], OWNER[3])[0]

    async def go():
        alice = await log_on(server.port, ALICE)
        carol = await log_on(server.port, CAROL)
        members = await asyncio.gather(*(log_on(server.port, u, host(i))
                                         for i, u in enumerate(MEMBERS)))
        try:
            await carol.join(TO)
            mic = await carol.announce(MICROPHONE)

            async def switch(member):
                await member.expect("disconnect_from_conference")
                await member.send("connect_to_conference_request", {
                    "tag": TO, "has_camera": False, "has_microphone": False,
                    "has_demonstration": False})
                joined = await member.expect("connect_to_conference_response")
                assert joined["result"] == 1, joined
                await member.offered(mic["device_id"])

            for round_ in range(ROUNDS):
                entered = server.log.count(ENTERED)
                await alice.join(FROM)
                await asyncio.gather(*(m.join(FROM, microphone=False) for m in members))
                # Their joins are over, their rows written, before the lock is taken.
                await async_wait_for(
                    lambda: server.log.count(ENTERED) == entered + 1 + len(members))
                for m in members:
                    m.frames.clear()
                shutdowns = server.log.count(SHUTDOWN)
                held = HeldWrites(server)
                try:
                    switching = [asyncio.create_task(switch(m)) for m in members]
                    await alice.send("disconnect_from_conference", {})
                    # Joins that run while the shutdown waits place their receivers (their
                    # frames leave once the joins end).
                    await asyncio.sleep(HOLD)
                    assert server.log.count(SHUTDOWN) == shutdowns, "the shutdown did not wait"
                finally:
                    held.release()
                await asyncio.gather(*switching)
                await async_wait_for(lambda: server.log.count(SHUTDOWN) > shutdowns)
                receivers = await asyncio.to_thread(relay_receivers, server, owner)
                lost = len(MEMBERS) - receivers
                assert lost == 0, f"round {round_}: {lost} members lost the receiver they were " \
                    "offered"
        finally:
            for m in [alice, carol] + members:
                await m.close()
    run_for(go(), 240)
