"""How long a member's relay receivers live in the real server: a session that logs out, or whose
dropped connection outlives its grace, takes its streams and receivers off the relay; a browser
subscription (a python3-aiortc peer) keeps its receiver only while its peer lives, so a session
may subscribe to one device again and again; and a join that races the author's announcement of
a device gives the joiner one receiver of it."""
import asyncio
import time

import pytest

from frontend_server import async_wait_for
from media_client import (ALICE, BOB, CAROL, HOSTS, MICROPHONE, Peer, log_on, meeting,
                          payload_of, receive_until, rtp, settled, udp)
from media_client import run as run_for
from test_admin_api import OWNER, SECRET, curl_json
from ws_client import tokens

TAG = "lifetime-weekly"
MEETING = meeting(TAG)


def run(coro):
    return run_for(coro, 240)


async def end_by_logout(server, member):
    await member.send("disconnect", {})


async def end_by_grace(server, member):
    # The connection drops without a word; the session is kept for its grace, then ended.
    member.ws.transport.abort()
    member.reader.cancel()
    await async_wait_for(lambda: "stale command session expired, hard cleanup" in server.log,
                         timeout=90)


@pytest.mark.parametrize("end", [end_by_logout, end_by_grace])
def test_a_session_that_ends_takes_its_streams_and_receivers_off_the_relay(seeded_server, end):
    """Alice and Bob hear each other and Carol hears both. Once Bob's session ends, the relay
    sends him nothing of Alice's microphone and nobody anything of his; Carol still hears
    Alice."""
    server = seeded_server(**MEETING)

    async def go():
        m = {u: await log_on(server.port, u, HOSTS[u]) for u in (ALICE, BOB, CAROL)}
        sock = {u: udp(HOSTS[u]) for u in m}
        try:
            for member in m.values():
                await member.join(TAG)
            mics = {u: await m[u].announce(MICROPHONE) for u in (ALICE, BOB)}
            for viewer, author in ((BOB, ALICE), (CAROL, ALICE), (ALICE, BOB), (CAROL, BOB)):
                offer = await m[viewer].offered(mics[author]["device_id"])
                sock[viewer].sendto(rtp(offer["receiver_ssrc"], 0), ("127.0.0.1", offer["port"]))

            def speak(user, text):
                mic = mics[user]
                sock[user].sendto(rtp(mic["author_ssrc"], len(text), text),
                                  ("127.0.0.1", mic["port"]))

            for user in (ALICE, BOB):
                speak(user, b"before")
            for viewer in (BOB, CAROL, ALICE, CAROL):
                receive_until(sock[viewer], b"before")

            await end(server, m[BOB])
            await m[ALICE].expect("device_disconnect",
                                  lambda b: b["device_id"] == mics[BOB]["device_id"],
                                  timeout=90)
            for user in (ALICE, BOB):
                speak(user, b"after")
            assert [payload_of(p) for p in receive_until(sock[CAROL], b"after")] == [b"after"]
            port = {u: mics[u]["port"] for u in mics}
            assert settled(sock[BOB], port[ALICE]) == []
            assert settled(sock[ALICE], port[BOB]) == []
            assert settled(sock[CAROL], port[BOB]) == []
        finally:
            for s in sock.values():
                s.close()
            for member in m.values():
                await member.close()
    run(go())


SUBSCRIBES = 40
AT_ONCE = 4


def relay_receivers(server, owner):
    status, doc = curl_json(server, "GET", "admin_dashboard", token=owner)
    assert status == 200, doc
    return doc["media"]["active_receivers"]


def owned_server(seeded_server, **kw):
    """Alice and Bob in the meeting, and an owner whose token reads the dashboard; joins are not
    bounded (the races join hundreds of times a minute)."""
    return seeded_server(
        users=[u + (1, 1) for u in (ALICE, BOB)] + [OWNER[:4] + (OWNER[0], OWNER[4])],
        conferences=MEETING["conferences"], members=MEETING["members"][:2],
        env={"MV_JWT_SECRET": SECRET, "MV_CONFERENCE_JOINS_PER_MINUTE": "0"}, **kw)


def test_browser_subscriptions_that_end_give_back_their_receivers(seeded_server):
    """Bob's browser subscribes to Alice's microphone forty times, a few peers at a time: every
    other round its peers close, the others are replaced by new offers under the same peer ids.
    Every subscription is served, and once they have all ended the relay holds Bob's own
    receiver only."""
    server = owned_server(seeded_server, extra="[WebRTC]\nBindAddress = 127.0.0.1\n")
    owner = tokens(server, OWNER[2], OWNER[3])[0]

    async def go():
        alice = await log_on(server.port, ALICE, HOSTS[ALICE])
        bob = await log_on(server.port, BOB, HOSTS[BOB])
        live = []
        try:
            await alice.join(TAG)
            await bob.join(TAG)
            mic = await alice.announce(MICROPHONE)
            await bob.offered(mic["device_id"])

            async def subscribe(round_, i):
                peer = Peer(bob, "subscribe-audio", {
                    "peer_id": f"listen-{round_ // 2}-{i}", "conference_tag": TAG,
                    "scope": "audio-subscribe", "device_id": mic["device_id"]})
                await peer.start()
                deadline = time.monotonic() + 60
                while "connected" not in peer.states:
                    assert time.monotonic() < deadline, (
                        f"subscription {round_ * AT_ONCE + i + 1} not served", peer.states,
                        server.log[-3000:])
                    await asyncio.sleep(0.1)
                return peer

            for round_ in range(SUBSCRIBES // AT_ONCE):
                fresh = await asyncio.gather(*(subscribe(round_, i) for i in range(AT_ONCE)))
                # Odd rounds offered again under the peer ids of the round before: those peers
                # were replaced. Even rounds close theirs.
                await asyncio.gather(*(p.stop() for p in live))
                live = list(fresh)
                if round_ % 2 == 1:
                    await asyncio.gather(*(p.stop() for p in live))
                    live = []
            assert "too many receivers" not in server.log
            await async_wait_for(
                lambda: relay_receivers(server, owner) == 1, timeout=30)
        finally:
            for p in live:
                await p.stop()
            for member in (alice, bob):
                await member.close()
    run(go())


RACES = 300


def test_a_join_racing_the_announcement_of_a_device_gives_one_receiver(seeded_server):
    """Round after round Bob leaves and joins again while Alice keeps announcing her microphone
    again: whichever reaches him first, the relay holds one receiver of it for him."""
    server = owned_server(seeded_server)
    owner = tokens(server, OWNER[2], OWNER[3])[0]

    async def go():
        alice = await log_on(server.port, ALICE, HOSTS[ALICE])
        bob = await log_on(server.port, BOB, HOSTS[BOB])
        announcing = None
        try:
            await alice.join(TAG)
            await bob.join(TAG)
            mic = await alice.announce(MICROPHONE)
            await bob.offered(mic["device_id"])
            announce = {"connect_type": 1, "device_type": MICROPHONE,
                        "device_id": mic["device_id"], "author_ssrc": mic["author_ssrc"],
                        "name": "device"}
            join = {"tag": TAG, "has_camera": False, "has_microphone": True,
                    "has_demonstration": False}

            async def keep_announcing():
                while True:
                    await alice.send("device_connect", announce)
                    await asyncio.sleep(0.001)
                    alice.frames.clear()

            announcing = asyncio.create_task(keep_announcing())
            doubled = 0
            for _ in range(RACES):
                await bob.send("disconnect_from_conference", {})
                await bob.send("connect_to_conference_request", join)
                while (await bob.expect("connect_to_conference_response"))["result"] != 1:
                    pass
                bob.frames.clear()
                held = await asyncio.to_thread(relay_receivers, server, owner)
                doubled += held > 1
            assert doubled == 0, f"{doubled} of {RACES} joins left Bob two receivers"
        finally:
            if announcing:
                announcing.cancel()
            for member in (alice, bob):
                await member.close()
    run(go())
