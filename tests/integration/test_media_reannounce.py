"""Announcing the same capture device again in the real server: every repeat keeps each member's
receiver of it, so a member's receiver SSRCs and the stream's receiver list stay as they were
however often the author repeats, and the member can still subscribe to the stream through the
WebRTC bridge (a python3-aiortc peer) afterwards. A stream takes at most
[Translator] MaxReceiversPerDevice receivers."""
import time

from frontend_server import async_wait_for
from media_client import (ALICE, BOB, CAMERA, CAROL, HOSTS, MICROPHONE, SESSION_LINES, Peer,
                          log_on, meeting, payload_of, receive_until, rtp, settled, udp)
from media_client import run as run_for

TAG = "repeat-weekly"
# More than a session may hold of receivers before its WebRTC subscribes are refused.
REPEATS = 1100

MEETING = meeting(TAG)


def run(coro):
    return run_for(coro, 240)


def test_announcing_a_device_again_keeps_each_members_receiver(seeded_server):
    server = seeded_server(**MEETING, extra="[WebRTC]\nBindAddress = 127.0.0.1\n")

    async def go():
        alice = await log_on(server.port, ALICE, HOSTS[ALICE])
        bob = await log_on(server.port, BOB, HOSTS[BOB])
        ear, mouth = udp(HOSTS[BOB]), udp(HOSTS[ALICE])
        peer = None
        try:
            await alice.join(TAG)
            await bob.join(TAG)
            mic = await alice.announce(MICROPHONE)
            first = await bob.offered(mic["device_id"])
            started = time.monotonic()
            receivers = set()
            # In batches, each answered before the next, so that no connection's queue of
            # outgoing frames grows long enough to count as a slow reader's.
            for _ in range(REPEATS // 100):
                for _ in range(100):
                    await alice.send("device_connect", {
                        "connect_type": 1, "device_type": MICROPHONE,
                        "device_id": mic["device_id"], "author_ssrc": mic["author_ssrc"],
                        "name": "device"})
                for _ in range(100):
                    await alice.expect("device_connect", lambda b: b["connect_type"] == 1)
                    again = await bob.offered(mic["device_id"])
                    receivers.add(again["receiver_ssrc"])
            took = time.monotonic() - started
            assert receivers == {first["receiver_ssrc"]}, len(receivers)

            # The one receiver is the only one on the stream: each packet reaches Bob once.
            ear.sendto(rtp(first["receiver_ssrc"], 0), ("127.0.0.1", first["port"]))
            settled(ear, first["port"])
            for seq in range(1, 4):
                mouth.sendto(rtp(mic["author_ssrc"], seq, b"said-%d" % seq),
                             ("127.0.0.1", first["port"]))
            got = receive_until(ear, b"said-3")
            assert [payload_of(p) for p in got] == [b"said-1", b"said-2", b"said-3"]

            # Bob's own subscribes are not refused for receivers Alice made him hold.
            peer = Peer(bob, "subscribe-audio", {
                "peer_id": "bob-sub", "conference_tag": TAG, "scope": "audio-subscribe",
                "device_id": mic["device_id"]})
            await peer.start()
            await async_wait_for(lambda: "connected" in peer.states, timeout=60)
            assert "too many receivers" not in server.log
            return took
        finally:
            if peer:
                await peer.stop()
            ear.close()
            mouth.close()
            await alice.close()
            await bob.close()

    took = run(go())
    print(f"{REPEATS} repeats answered in {took:.2f} s")


def test_a_stream_takes_at_most_the_configured_receivers(seeded_server):
    server = seeded_server(**MEETING, env={"MV_TRANSLATOR_MAX_RECEIVERS_PER_DEVICE": "1"})

    async def go():
        m = {user: await log_on(server.port, user, HOSTS[user]) for user in (ALICE, BOB, CAROL)}
        try:
            for member in m.values():
                await member.join(TAG)
            mic = await m[ALICE].announce(MICROPHONE)
            await async_wait_for(
                lambda: "AddCaptureDevice :: the device has too many receivers" in server.log)
            # A round trip on each connection: whatever the announcement wrote to it came first.
            for user in (BOB, CAROL):
                await m[user].send("device_params", {"device_type": MICROPHONE})
                await m[user].expect("device_params")
            # One of Bob and Carol gets the stream, the other is refused.
            offered = [body for user in (BOB, CAROL) for name, body in m[user].frames
                       if name == "device_connect" and body["connect_type"] == 2]
            assert len(offered) == 1, offered
        finally:
            for member in m.values():
                await member.close()

    run(go())


def test_the_session_that_restores_a_dropped_one_announces_its_devices_again(seeded_server):
    """Alice's connection drops with a live microphone and a camera she was given identifiers
    for but has not announced yet. Her next logon restores the stale session: from the new
    connection she announces the microphone again (Bob keeps his one receiver of it) and
    announces the camera with the identifiers issued before the drop."""
    # The test waits for session lines of the log: none is held back.
    server = seeded_server(**MEETING, env=SESSION_LINES)

    async def go():
        alice = await log_on(server.port, ALICE, HOSTS[ALICE])
        bob = await log_on(server.port, BOB, HOSTS[BOB])
        again = None
        try:
            await alice.join(TAG)
            await bob.join(TAG)
            mic = await alice.announce(MICROPHONE)
            first = await bob.offered(mic["device_id"])
            await alice.send("device_params", {"device_type": CAMERA})
            camera = await alice.expect("device_params")
            alice.ws.transport.abort()
            alice.reader.cancel()
            await async_wait_for(lambda: "Logout :: Command session stale" in server.log)
            again = await log_on(server.port, ALICE, HOSTS[ALICE])
            assert again.answer["restore_stale_session"] is True, again.answer
            # Each announcement is answered to its author only when it is accepted.
            connected = await again.announce(MICROPHONE, mic["device_id"], mic["author_ssrc"])
            assert connected["port"] == mic["port"], connected
            offered = await bob.offered(mic["device_id"])
            assert offered["receiver_ssrc"] == first["receiver_ssrc"], offered
            connected = await again.announce(CAMERA, camera["id"], camera["ssrc"])
            assert connected["author_ssrc"] == camera["ssrc"], connected
            assert "were not issued to this session" not in server.log
        finally:
            for member in (alice, bob, again):
                if member:
                    await member.close()

    run(go())
