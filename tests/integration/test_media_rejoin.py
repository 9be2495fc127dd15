"""Receivers a member holds of one device in the real server: joining the conference one is
already in offers the receiver one has, however often, so the stream's receivers stay as they
were and a later joiner is still offered the device; and a member's own subscribes to one device
are bounded, so they cannot use up the stream's [Translator] MaxReceiversPerDevice either."""

from frontend_server import async_wait_for
from media_client import (ALICE, BOB, CAROL, HOSTS, MICROPHONE, log_on, meeting, payload_of,
                          receive_until, rtp, settled, udp)
from media_client import run as run_for

TAG = "rejoin-weekly"
REJOINS = 300
BATCH = 50

MEETING = meeting(TAG)


def run(coro):
    return run_for(coro, 240)


def join_request():
    return {"tag": TAG, "has_camera": False, "has_microphone": True, "has_demonstration": False}


def test_joining_again_offers_the_receiver_held_and_leaves_room_for_others(seeded_server):
    # Room for Bob's one receiver and Carol's: a rejoin that took a second one for Bob would
    # leave Carol without the microphone.
    server = seeded_server(**MEETING, env={"MV_TRANSLATOR_MAX_RECEIVERS_PER_DEVICE": "2"})

    async def go():
        m = {user: await log_on(server.port, user, HOSTS[user]) for user in (ALICE, BOB)}
        alice, bob = m[ALICE], m[BOB]
        ear, mouth = udp(HOSTS[BOB]), udp(HOSTS[ALICE])
        try:
            await alice.join(TAG)
            mic = await alice.announce(MICROPHONE)
            await bob.join(TAG)
            first = await bob.offered(mic["device_id"])
            receivers = set()
            # In batches, each answered before the next, so that no connection's queue of
            # outgoing frames grows long enough to count as a slow reader's.
            for _ in range(REJOINS // BATCH):
                for _ in range(BATCH):
                    await bob.send("connect_to_conference_request", join_request())
                for _ in range(BATCH):
                    joined = await bob.expect("connect_to_conference_response")
                    assert joined["result"] == 1, joined
                    receivers.add((await bob.offered(mic["device_id"]))["receiver_ssrc"])
            assert receivers == {first["receiver_ssrc"]}, len(receivers)

            # The one receiver is the only one on the stream: each packet reaches Bob once.
            ear.sendto(rtp(first["receiver_ssrc"], 0), ("127.0.0.1", first["port"]))
            settled(ear, first["port"])
            for seq in range(1, 4):
                mouth.sendto(rtp(mic["author_ssrc"], seq, b"said-%d" % seq),
                             ("127.0.0.1", first["port"]))
            got = receive_until(ear, b"said-3")
            assert [payload_of(p) for p in got] == [b"said-1", b"said-2", b"said-3"]

            m[CAROL] = await log_on(server.port, CAROL, HOSTS[CAROL])
            await m[CAROL].join(TAG)
            offered = await m[CAROL].offered(mic["device_id"])
            assert offered["receiver_ssrc"] != first["receiver_ssrc"], offered
            assert "too many receivers" not in server.log
        finally:
            ear.close()
            mouth.close()
            for member in m.values():
                await member.close()

    run(go())


def test_a_members_subscribes_to_one_device_are_bounded(seeded_server):
    # The stream has room for twenty receivers; Bob asks for twenty-five with SSRCs issued to
    # him, and holds at most sixteen.
    server = seeded_server(**MEETING, env={"MV_TRANSLATOR_MAX_RECEIVERS_PER_DEVICE": "20"})

    async def go():
        m = {user: await log_on(server.port, user, HOSTS[user]) for user in (ALICE, BOB)}
        alice, bob = m[ALICE], m[BOB]
        try:
            await alice.join(TAG)
            mic = await alice.announce(MICROPHONE)
            await bob.join(TAG)
            await bob.offered(mic["device_id"])
            for _ in range(25):
                await bob.send("device_params", {"device_type": MICROPHONE})
                params = await bob.expect("device_params")
                await bob.send("renderer_connect",
                               {"device_id": mic["device_id"], "ssrc": params["ssrc"]})
            await async_wait_for(
                lambda: "AddReceiverToTranslation :: the viewer holds too many receivers of "
                        "the device" in server.log)
            m[CAROL] = await log_on(server.port, CAROL, HOSTS[CAROL])
            await m[CAROL].join(TAG)
            await m[CAROL].offered(mic["device_id"])
            assert "the device has too many receivers" not in server.log
        finally:
            for member in m.values():
                await member.close()

    run(go())
