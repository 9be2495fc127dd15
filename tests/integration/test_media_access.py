"""Who may teach the real server's relay where an SSRC lives. Three members on three hosts
(127.0.0.1, .2 and .3): every member is handed the author's secure key with her stream, so the
key proves nothing. A member on another host who sends the author's key packet, a proof made with
his own access token, or RTP through the server's WebSocket media (which leaves from the server's
own host) neither speaks as the author nor takes over what she receives. The author herself
proves media sent from another host with the proof only her session can make, over UDP and over
WebSocket media."""
import asyncio

import pytest

from media_client import (key_packet, log_on, media_channel, media_frame, media_proof,
                          payload_of, receive_until, rtp, settled, udp, udp_test_packet)

ALICE = (1001, "Alice", "alice", "wonderland")
BOB = (1002, "Bob", "bob", "builder")
MALLORY = (1003, "Mallory", "mallory", "intruder")
TAG = "access-weekly"
HOSTS = {ALICE: "127.0.0.1", BOB: "127.0.0.2", MALLORY: "127.0.0.3"}


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 120))


@pytest.fixture
def server(seeded_server):
    return seeded_server(
        users=[user + (1, 1) for user in (ALICE, BOB, MALLORY)],
        conferences=[{"id": 7, "founder_id": 1001, "name": "Weekly", "tag": TAG, "type": 1}],
        members=[(7, user[0]) for user in (ALICE, BOB, MALLORY)])


async def members(server):
    joined = {}
    for user in (ALICE, BOB, MALLORY):
        joined[user] = await log_on(server.port, user, HOSTS[user])
        await joined[user].join(TAG)
    return joined


async def wait_echo(ws, binding, port):
    """Returns once the relay port echoed the UDP test sent through the binding: what the
    binding sent there before has been handled."""
    probe = udp_test_packet(port)
    await ws.send(media_frame(binding, port, probe))
    while True:
        frame = await asyncio.wait_for(ws.recv(), 10)
        if isinstance(frame, bytes) and frame.endswith(probe):
            return


def test_another_member_with_the_authors_key_neither_speaks_as_her_nor_takes_her_streams(server):
    async def go():
        m = await members(server)
        alice, bob, mallory = m[ALICE], m[BOB], m[MALLORY]
        socks = {user: udp(HOSTS[user]) for user in m}
        attacker = socks[MALLORY]
        try:
            mic = await alice.announce()
            to_bob = await bob.offered(mic["device_id"])
            to_mallory = await mallory.offered(mic["device_id"])
            # The precondition of the attack: the author's key is handed to every receiver.
            assert to_mallory["secure_key"] == alice.answer["secure_key"] != ""
            author, port = mic["author_ssrc"], mic["port"]
            relay = ("127.0.0.1", port)
            # Bob's stream, which Alice receives.
            bob_mic = await bob.announce()
            to_alice = await alice.offered(bob_mic["device_id"])
            bob_port = bob_mic["port"]

            # Each learns its addresses from its own host, as any client does.
            socks[BOB].sendto(rtp(to_bob["receiver_ssrc"], 0), relay)
            socks[ALICE].sendto(rtp(to_alice["receiver_ssrc"], 0), ("127.0.0.1", bob_port))
            socks[ALICE].sendto(rtp(author, 1, b"alice-0"), relay)
            receive_until(socks[BOB], b"alice-0")
            socks[BOB].sendto(rtp(bob_mic["author_ssrc"], 1, b"bob-0"), ("127.0.0.1", bob_port))
            receive_until(socks[ALICE], b"bob-0")

            secure_key = to_mallory["secure_key"].encode()
            own_proof = media_proof(mallory.answer["access_token"], author)
            media = await media_channel(server.port, mallory.answer["access_token"],
                                        HOSTS[MALLORY])

            async def udp_attack(ssrc, key, target):
                if key is not None:
                    attacker.sendto(key_packet(ssrc, key), ("127.0.0.1", target))
                attacker.sendto(rtp(ssrc, 2, b"mallory"), ("127.0.0.1", target))

            async def ws_attack(ssrc, key, target):
                # RTP naming the victim's SSRC, through a binding of Mallory's own.
                if key is not None:
                    await media.send(media_frame(0x0BAD, target, key_packet(ssrc, key)))
                await media.send(media_frame(0x0BAD, target, rtp(ssrc, 2, b"mallory")))
                await wait_echo(media, 0x0BAD, target)

            attacks = [
                ("the author's secure key over UDP", udp_attack, secure_key),
                ("a proof made with the attacker's own token", udp_attack, own_proof),
                ("WebSocket media from the server's host", ws_attack, None),
                ("WebSocket media with the author's secure key", ws_attack, secure_key),
            ]
            for seq, (name, attack, key) in enumerate(attacks, start=1):
                # As the author: what Bob receives of Alice's stream comes from Alice alone.
                await attack(author, key, port)
                socks[ALICE].sendto(rtp(author, 10 + seq, b"alice-%d" % seq), relay)
                got = receive_until(socks[BOB], b"alice-%d" % seq)
                assert [payload_of(p) for p in got] == [b"alice-%d" % seq], name
                # As Alice the receiver: Bob's stream keeps reaching her, and only her.
                await attack(to_alice["receiver_ssrc"], key, bob_port)
                socks[BOB].sendto(rtp(bob_mic["author_ssrc"], 10 + seq, b"bob-%d" % seq),
                                  ("127.0.0.1", bob_port))
                got = receive_until(socks[ALICE], b"bob-%d" % seq)
                assert [payload_of(p) for p in got] == [b"bob-%d" % seq], name
                assert settled(attacker, bob_port) == [], name
                assert settled(attacker, port) == [], name
            await media.close()
        finally:
            for s in socks.values():
                s.close()
            for member in m.values():
                await member.close()
    run(go())


def test_a_member_proves_media_sent_from_another_host_with_her_own_proof(server):
    async def go():
        m = await members(server)
        alice, bob = m[ALICE], m[BOB]
        token = alice.answer["access_token"]
        elsewhere = udp(HOSTS[MALLORY])  # Alice's media leaves from a host her session is not on
        listener = udp(HOSTS[BOB])
        try:
            mic = await alice.announce()
            to_bob = await bob.offered(mic["device_id"])
            author, port = mic["author_ssrc"], mic["port"]
            relay = ("127.0.0.1", port)
            listener.sendto(rtp(to_bob["receiver_ssrc"], 0), relay)

            # Unproven from there: nothing is relayed; then her proof, and it is.
            elsewhere.sendto(rtp(author, 1, b"unproven"), relay)
            elsewhere.sendto(key_packet(author, alice.answer["secure_key"].encode()), relay)
            elsewhere.sendto(rtp(author, 2, b"secure-key"), relay)
            elsewhere.sendto(key_packet(author, media_proof(token, author)), relay)
            elsewhere.sendto(rtp(author, 3, b"proven"), relay)
            got = receive_until(listener, b"proven")
            assert [payload_of(p) for p in got] == [b"proven"]

            # A receiver proves itself the same way: Bob's session, a socket on another host.
            bob_elsewhere = udp(HOSTS[MALLORY])
            bob_elsewhere.sendto(rtp(to_bob["receiver_ssrc"], 0), relay)
            elsewhere.sendto(rtp(author, 4, b"still-to-bob"), relay)
            receive_until(listener, b"still-to-bob")
            bob_elsewhere.sendto(key_packet(to_bob["receiver_ssrc"],
                                            media_proof(bob.answer["access_token"],
                                                        to_bob["receiver_ssrc"])), relay)
            elsewhere.sendto(rtp(author, 5, b"moved"), relay)
            assert [payload_of(p) for p in receive_until(bob_elsewhere, b"moved")] == [b"moved"]
            bob_elsewhere.close()

            # WebSocket media leaves from the server's own host: it proves the same way.
            media = await media_channel(server.port, token, HOSTS[ALICE])
            listener.sendto(key_packet(to_bob["receiver_ssrc"],
                                       media_proof(bob.answer["access_token"],
                                                   to_bob["receiver_ssrc"])), relay)
            await media.send(media_frame(author, port, rtp(author, 6, b"ws-unproven")))
            await wait_echo(media, author, port)
            await media.send(media_frame(author, port,
                                         key_packet(author, media_proof(token, author))))
            await media.send(media_frame(author, port, rtp(author, 7, b"ws-proven")))
            got = receive_until(listener, b"ws-proven")
            assert [payload_of(p) for p in got] == [b"ws-proven"]
            await media.close()
        finally:
            elsewhere.close()
            listener.close()
            for member in m.values():
                await member.close()
    run(go())
