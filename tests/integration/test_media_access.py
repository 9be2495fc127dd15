"""Who may teach the real server's relay where an SSRC lives. Three members on three hosts
(127.0.0.1, .2 and .3): every member is handed the author's secure key with her stream, so the
key proves nothing. A member on another host who sends the author's key packet, a proof made with
his own access token, or RTP through the server's WebSocket media (which leaves from the server's
own host) neither speaks as the author nor takes over what she receives. The author herself
proves media sent from another host with the proof only her session can make, over UDP and over
WebSocket media. A key packet proves one address only: sent again, by anyone, from another
address it proves nothing, and a client that moves is challenged over its own connection for a
key of a fresh nonce. A session restored with a new token is proven by that token and its new
host, no longer by the old ones."""
import asyncio

import pytest

from frontend_server import async_wait_for
from media_client import (key_packet, log_on, media_channel, media_frame, media_proof,
                          SESSION_LINES, payload_of, receive_until, rtp, settled, udp,
                          udp_test_packet)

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
        members=[(7, user[0]) for user in (ALICE, BOB, MALLORY)],
        # A test waits for session lines of the log: none is held back.
        env=SESSION_LINES)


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

            # WebSocket media leaves from the server's own host: a new address for her SSRC. Her
            # first key was spent where it first arrived, so it proves nothing here; the key of
            # the nonce her session is challenged with does.
            media = await media_channel(server.port, token, HOSTS[ALICE])
            listener.sendto(rtp(to_bob["receiver_ssrc"], 0), relay)  # Bob's host: proven
            await media.send(media_frame(author, port, rtp(author, 6, b"ws-unproven")))
            await media.send(media_frame(author, port,
                                         key_packet(author, media_proof(token, author))))
            await media.send(media_frame(author, port, rtp(author, 7, b"ws-first-key")))
            await wait_echo(media, author, port)
            challenge = await alice.challenged(author)
            assert challenge["port"] == port, challenge
            await media.send(media_frame(author, port, key_packet(
                author, media_proof(token, author, challenge["nonce"]))))
            await media.send(media_frame(author, port, rtp(author, 8, b"ws-proven")))
            got = receive_until(listener, b"ws-proven")
            assert [payload_of(p) for p in got] == [b"ws-proven"]
            await media.close()
        finally:
            elsewhere.close()
            listener.close()
            for member in m.values():
                await member.close()
    run(go())


def test_a_key_packet_seen_on_the_wire_proves_no_second_address(server):
    """Alice's media and Bob's receiver leave from a host their sessions are not on, each proven
    by one key packet. Mallory, who sees those datagrams, sends them again byte for byte from
    other addresses (another host, and another port of the host they came from): nobody else
    becomes the author or the receiver. Alice's stream keeps flowing from where she proved it,
    also after she sends her key again from there; when she moves, her session is challenged over
    its own connection and the key of that nonce proves her new address, and no other."""
    async def go():
        m = await members(server)
        alice, bob = m[ALICE], m[BOB]
        token = alice.answer["access_token"]
        mouth = udp(HOSTS[MALLORY])  # Alice's media, from a host her session is not on
        ear = udp(HOSTS[MALLORY])  # Bob's receiver, likewise
        # Where Mallory replays: (what, as the author, as the receiver), never an owner's host.
        replays = [("another host", udp(HOSTS[BOB]), udp(HOSTS[ALICE])),
                   ("the same host", udp(HOSTS[MALLORY]), udp(HOSTS[MALLORY]))]
        moved = udp(HOSTS[BOB])
        try:
            mic = await alice.announce()
            to_bob = await bob.offered(mic["device_id"])
            author, receiver, port = mic["author_ssrc"], to_bob["receiver_ssrc"], mic["port"]
            relay = ("127.0.0.1", port)
            author_key = key_packet(author, media_proof(token, author))
            receiver_key = key_packet(receiver, media_proof(bob.answer["access_token"], receiver))
            ear.sendto(receiver_key, relay)
            mouth.sendto(author_key, relay)
            mouth.sendto(rtp(author, 1, b"proven"), relay)
            assert [payload_of(p) for p in receive_until(ear, b"proven")] == [b"proven"]

            for seq, (name, as_author, as_receiver) in enumerate(replays, start=2):
                as_author.sendto(author_key, relay)
                as_author.sendto(rtp(author, seq, b"replayed"), relay)
                as_receiver.sendto(receiver_key, relay)
                mouth.sendto(rtp(author, 10 + seq, b"alice-%d" % seq), relay)
                assert [payload_of(p) for p in settled(ear, port)] == [b"alice-%d" % seq], name
                assert settled(as_receiver, port) == [], name

            # What a client sends from an address it keeps goes on working as before.
            mouth.sendto(author_key, relay)
            ear.sendto(receiver_key, relay)
            mouth.sendto(rtp(author, 20, b"unchanged"), relay)
            assert [payload_of(p) for p in settled(ear, port)] == [b"unchanged"]

            # Alice moves: her first key is spent, her session is asked to prove the new place.
            moved.sendto(rtp(author, 21, b"moved-unproven"), relay)
            moved.sendto(author_key, relay)
            moved.sendto(rtp(author, 22, b"moved-first-key"), relay)
            assert settled(ear, port) == []
            challenge = await alice.challenged(author)
            assert challenge["port"] == port and len(challenge["nonce"]) == 32, challenge
            renewed = key_packet(author, media_proof(token, author, challenge["nonce"]))
            moved.sendto(renewed, relay)
            moved.sendto(rtp(author, 23, b"moved"), relay)
            assert [payload_of(p) for p in settled(ear, port)] == [b"moved"]
            # That key, seen too, proves no further address either.
            for name, as_author, _ in replays:
                as_author.sendto(renewed, relay)
                as_author.sendto(rtp(author, 24, b"replayed"), relay)
            moved.sendto(rtp(author, 25, b"still-alice"), relay)
            assert [payload_of(p) for p in settled(ear, port)] == [b"still-alice"]
        finally:
            for s in [mouth, ear, moved] + [s for _, *pair in replays for s in pair]:
                s.close()
            for member in m.values():
                await member.close()
    run(go())


def test_a_session_restored_from_another_host_is_proven_by_its_new_token_only(server):
    """Alice's connection (127.0.0.1) drops while she speaks from her host and receives Bob's
    stream there. Her next logon, from 127.0.0.3 with a new token, restores the session. From then
    on neither her old host nor her old token's keys prove anything for her stream or her
    receiver, while the first keys of her new token do, from a host none of her connections is
    on (127.0.0.2), as docs/STATE.md prescribes."""
    async def go():
        alice = await log_on(server.port, ALICE, HOSTS[ALICE])
        bob = await log_on(server.port, BOB, HOSTS[BOB])
        again = None
        bob_media, mouth, ear = udp(HOSTS[BOB]), udp(HOSTS[ALICE]), udp(HOSTS[ALICE])
        old_host = {"author": udp(HOSTS[ALICE]), "receiver": udp(HOSTS[ALICE])}
        elsewhere = {"author": udp(HOSTS[BOB]), "receiver": udp(HOSTS[BOB])}
        try:
            await alice.join(TAG)
            await bob.join(TAG)
            mic = await alice.announce()
            to_bob = await bob.offered(mic["device_id"])
            bob_mic = await bob.announce()
            to_alice = await alice.offered(bob_mic["device_id"])
            author, port = mic["author_ssrc"], mic["port"]
            receiver, bob_port = to_alice["receiver_ssrc"], bob_mic["port"]
            bob_media.sendto(rtp(to_bob["receiver_ssrc"], 0), ("127.0.0.1", port))
            ear.sendto(rtp(receiver, 0), ("127.0.0.1", bob_port))
            mouth.sendto(rtp(author, 1, b"before"), ("127.0.0.1", port))
            assert [payload_of(p) for p in receive_until(bob_media, b"before")] == [b"before"]

            old_token = alice.answer["access_token"]
            alice.ws.transport.abort()
            alice.reader.cancel()
            await async_wait_for(lambda: "Logout :: Command session stale" in server.log)
            again = await log_on(server.port, ALICE, HOSTS[MALLORY])
            assert again.answer["restore_stale_session"] is True, again.answer
            assert again.answer["reset_media_transport"] is True, again.answer
            new_token = again.answer["access_token"]
            assert new_token != old_token

            for name, token, senders, seq in (("old host, old token", old_token, old_host, 2),
                                              ("new token", new_token, elsewhere, 3)):
                senders["author"].sendto(key_packet(author, media_proof(token, author)),
                                         ("127.0.0.1", port))
                senders["author"].sendto(rtp(author, seq, b"speaks-%d" % seq),
                                         ("127.0.0.1", port))
                senders["receiver"].sendto(key_packet(receiver, media_proof(token, receiver)),
                                           ("127.0.0.1", bob_port))
                bob_media.sendto(rtp(bob_mic["author_ssrc"], seq, b"bob-%d" % seq),
                                 ("127.0.0.1", bob_port))
                proven = token == new_token
                heard = [payload_of(p) for p in settled(bob_media, port)]
                assert heard == ([b"speaks-%d" % seq] if proven else []), name
                got = [payload_of(p) for p in settled(senders["receiver"], bob_port)]
                assert got == ([b"bob-%d" % seq] if proven else []), name
        finally:
            for s in [bob_media, mouth, ear, *old_host.values(), *elsewhere.values()]:
                s.close()
            for member in (alice, bob, again):
                if member:
                    await member.close()
    run(go())
