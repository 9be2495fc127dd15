"""Leaving a conference withdraws the leaver's media in the real server: after Alice leaves, no
remaining member receives her stream and she receives none of theirs, over the UDP relay and
through the WebRTC bridge (python3-aiortc peers), while the others go on hearing each other; when
she joins again, streams flow both ways as after any join."""
import asyncio
import time

import pytest

from frontend_server import async_wait_for
from media_client import (ALICE, BOB, CAMERA, CAROL, HOSTS, MICROPHONE, SESSION_LINES, Peer,
                          log_on, meeting, payload_of, receive_until, rtp, settled, udp)
from media_client import run as run_for

TAG = "leave-weekly"


def run(coro):
    return run_for(coro, 180)


# Alice, Bob and Carol, speakers of Bob's conference: each one's camera and microphone reach
# the others.
MEETING = meeting(TAG, founder=BOB)


@pytest.fixture
def server(seeded_server):
    # A test waits for session lines of the log: none is held back.
    return seeded_server(**MEETING, env=SESSION_LINES)


def payloads(packets):
    return [payload_of(p) for p in packets]


async def left(member, others, user_id, devices):
    """Leaves the conference and waits until the others were told of it and of her devices."""
    await member.send("disconnect_from_conference", {})
    for other in others:
        await other.expect("change_member_state",
                           lambda b: any(x["id"] == user_id and x["state"] == 2
                                         for x in b))
        for device_id in devices:
            await other.expect("device_disconnect", lambda b, d=device_id: b["device_id"] == d)


def test_after_leaving_over_the_relay_she_neither_sends_nor_receives_until_she_joins_again(
        server):
    async def go():
        m = {user: await log_on(server.port, user, HOSTS[user]) for user in (ALICE, BOB, CAROL)}
        alice, bob, carol = m[ALICE], m[BOB], m[CAROL]
        # One socket per member sends its stream and receives all it subscribed to.
        sock = {user: udp(HOSTS[user]) for user in m}
        try:
            for member in m.values():
                await member.join(TAG)
            mics = {user: await m[user].announce() for user in (ALICE, BOB)}

            async def subscribe(viewer, author):
                offer = await m[viewer].offered(mics[author]["device_id"])
                sock[viewer].sendto(rtp(offer["receiver_ssrc"], 0),
                                    ("127.0.0.1", offer["port"]))

            for viewer, author in ((BOB, ALICE), (CAROL, ALICE), (ALICE, BOB), (CAROL, BOB)):
                await subscribe(viewer, author)

            def speak(user, text):
                mic = mics[user]
                sock[user].sendto(rtp(mic["author_ssrc"], len(text), text),
                                  ("127.0.0.1", mic["port"]))

            port = {user: mics[user]["port"] for user in mics}
            speak(ALICE, b"alice-1")
            speak(BOB, b"bob-1")
            for viewer, text in ((BOB, b"alice-1"), (CAROL, b"alice-1"), (ALICE, b"bob-1"),
                                 (CAROL, b"bob-1")):
                receive_until(sock[viewer], text)
            assert settled(sock[CAROL], port[ALICE]) + settled(sock[CAROL], port[BOB]) == []

            await left(alice, (bob, carol), ALICE[0], [mics[ALICE]["device_id"]])
            speak(ALICE, b"alice-2")
            speak(BOB, b"bob-2")
            # Carol still hears Bob; nobody hears Alice, and Alice hears nobody.
            assert payloads(receive_until(sock[CAROL], b"bob-2")) == [b"bob-2"]
            assert settled(sock[CAROL], port[ALICE]) == []
            assert settled(sock[BOB], port[ALICE]) == []
            assert settled(sock[ALICE], port[BOB]) == []

            # She joins again: she is offered Bob's stream, announces her microphone again, and
            # both directions flow.
            await alice.join(TAG)
            await subscribe(ALICE, BOB)
            again = await alice.announce(MICROPHONE, mics[ALICE]["device_id"],
                                         mics[ALICE]["author_ssrc"])
            assert again["port"] == port[ALICE]
            for viewer in (BOB, CAROL):
                await subscribe(viewer, ALICE)
            speak(ALICE, b"alice-3")
            speak(BOB, b"bob-3")
            for viewer, text in ((BOB, b"alice-3"), (CAROL, b"alice-3"), (ALICE, b"bob-3"),
                                 (CAROL, b"bob-3")):
                receive_until(sock[viewer], text)
        finally:
            for s in sock.values():
                s.close()
            for member in m.values():
                await member.close()
    run(go())


def test_after_leaving_through_the_webrtc_bridge_no_frames_cross(seeded_server):
    """Alice publishes her camera and Bob his microphone from aiortc peers, and each subscribes
    to the other's; Carol listens to Bob over UDP. Once Alice has left, neither subscriber gets
    another RTP packet, while every peer stays connected and Carol still hears Bob."""
    server = seeded_server(**MEETING, extra="[WebRTC]\nBindAddress = 127.0.0.1\n")
    try:
        run(bridge_scenario(server))
    finally:
        assert server.stop()[0] == 0, server.log


async def bridge_scenario(server):
    m = {user: await log_on(server.port, user, HOSTS[user]) for user in (ALICE, BOB, CAROL)}
    alice, bob, carol = m[ALICE], m[BOB], m[CAROL]
    ear = udp(HOSTS[CAROL])
    peers = []
    try:
        for member in m.values():
            await member.join(TAG, camera=True, microphone=True)
        camera = await alice.announce(CAMERA)
        mic = await bob.announce(MICROPHONE)
        await bob.offered(camera["device_id"])
        await alice.offered(mic["device_id"])
        to_carol = await carol.offered(mic["device_id"])
        ear.sendto(rtp(to_carol["receiver_ssrc"], 0), ("127.0.0.1", to_carol["port"]))

        def offer(peer_id, scope, device):
            return {"peer_id": peer_id, "conference_tag": TAG, "scope": scope,
                    "device_id": device["device_id"]}

        peers = [Peer(alice, "publish-video", offer("alice-pub", "video", camera)),
                 Peer(bob, "subscribe-video", offer("bob-sub", "video-subscribe", camera)),
                 Peer(bob, "publish-audio", offer("bob-pub", "audio", mic)),
                 Peer(alice, "subscribe-audio", offer("alice-sub", "audio-subscribe", mic))]
        for p in peers:
            await p.start()
        watching, listening = peers[1], peers[3]

        # Both subscribers receive a steady flow first.
        deadline = time.monotonic() + 60
        while min(len(watching.rtp), len(listening.rtp)) < 20:
            assert time.monotonic() < deadline, ([p.states for p in peers], server.log[-4000:])
            await asyncio.sleep(0.2)

        await left(alice, (bob, carol), ALICE[0], [camera["device_id"]])
        # What the relay had handed the bridge before the leave may still be on its way.
        quiet_from = time.monotonic() + 0.5
        await asyncio.sleep(2.5)
        assert watching.received_since(quiet_from) == 0, "Bob still receives Alice's camera"
        assert listening.received_since(quiet_from) == 0, "Alice still receives Bob's microphone"
        # Not for want of media: every peer is still connected, and Bob's microphone still
        # reaches the relay and Carol.
        assert [p.states[-1] for p in peers] == ["connected"] * 4, [p.states for p in peers]
        assert settled(ear, to_carol["port"])  # all that reached Carol up to now
        ear.settimeout(5)
        assert payload_of(ear.recv(65536))  # and still more
    finally:
        for p in peers:
            if hasattr(p, "proc"):
                await p.stop()
        ear.close()
        for member in m.values():
            await member.close()


def test_a_stale_session_removed_at_a_later_logon_takes_its_media_with_it(server):
    """Alice is in the conference from two connections, each with a microphone Bob hears. Both
    connections drop; her next logon restores one stale session and removes the other, whose
    microphone must then leave the relay: Bob hears only the restored one."""
    async def go():
        bob = await log_on(server.port, BOB, HOSTS[BOB])
        first = await log_on(server.port, ALICE, HOSTS[ALICE])
        second = await log_on(server.port, ALICE, HOSTS[ALICE])
        ear, mouth = udp(HOSTS[BOB]), udp(HOSTS[ALICE])
        again = None
        try:
            await bob.join(TAG)
            mics = []
            for session in (first, second):
                await session.join(TAG)
                mic = await session.announce()
                offer = await bob.offered(mic["device_id"])
                ear.sendto(rtp(offer["receiver_ssrc"], 0), ("127.0.0.1", offer["port"]))
                mics.append(mic)

            def speak(mic, text):
                mouth.sendto(rtp(mic["author_ssrc"], len(text), text),
                             ("127.0.0.1", mic["port"]))

            for i, mic in enumerate(mics):
                speak(mic, b"before-%d" % i)
                receive_until(ear, b"before-%d" % i)
            # Both connections drop without a close; the next logon finds two stale sessions.
            for session in (first, second):
                session.ws.transport.abort()
                session.reader.cancel()
            await async_wait_for(lambda: server.log.count("Logout :: Command session stale") >= 2)
            again = await log_on(server.port, ALICE, HOSTS[ALICE])
            await async_wait_for(lambda: "Removed leftover stale command session (sid_login: alice"
                             in server.log)
            for i, mic in enumerate(mics):
                speak(mic, b"after-%d" % i)
            heard = (payloads(settled(ear, mics[0]["port"]))
                     + payloads(settled(ear, mics[1]["port"])))
            # The restored session is the later connection; the first one was removed.
            assert heard == [b"after-1"], heard
        finally:
            ear.close()
            mouth.close()
            for member in (bob, again):
                if member:
                    await member.close()
    run(go())
