"""A member who loses the right to hear or see a device loses its relay receiver in the real
server, not only the notice: made deaf by a moderator, left by a speaker who stops speaking, or
left by a sender whose speaking bit a moderator or an administrator takes, he receives nothing
more of the device over the UDP relay; when the right comes back he is offered a fresh
receiver, and every packet reaches him once. The way back holds as the way out does: whatever
a moderator's grant change, an administrator's member save or a change of the conference's type
lets a member see or hear again is offered to him, and a member save keeps the founder's own
speaking. So does a change on the viewer's side: his own presenter or deaf bit, given by a
moderator or an administrator, and the conference's hear-all type, changed by an administrator
or by the founder's own edit."""
import asyncio
import json

import pytest

from media_client import (ALICE, BOB, CAMERA, CAROL, HOSTS, MICROPHONE, SPEAKER, log_on,
                          payload_of, receive_until, rtp, settled, udp)
from media_client import run as run_for
from test_admin_api import OWNER, SECRET, curl_json
from ws_client import tokens

TAG = "rights-weekly"
GRANTS = 10  # the member action that replaces member grants
PRESENTER = 0x400  # sees and hears every participant
DEAF = 0x8000
SCREEN = 2
SYMMETRIC = 1  # every participant speaks
HEAR_ALL = 3  # every microphone reaches every participant who is not deaf

# Alice founds a conference in which not everyone speaks: Alice and Carol are speakers, Bob
# only listens, so what Bob hears follows the others' speaking bits and his own deaf bit.
MEETING = {"users": [user + (1, 1) for user in (ALICE, BOB, CAROL)]
           + [OWNER[:4] + (OWNER[0], OWNER[4])],
           "conferences": [{"id": 7, "founder_id": ALICE[0], "name": "Weekly", "tag": TAG,
                            "type": 0}],
           "members": [(7, ALICE[0], SPEAKER), (7, BOB[0], 0), (7, CAROL[0], SPEAKER)]}


def run(coro):
    return run_for(coro, 120)


def started(seeded_server, meeting):
    srv = seeded_server(**meeting, env={"MV_JWT_SECRET": SECRET})
    srv.owner = tokens(srv, OWNER[2], OWNER[3])[0]
    return srv


@pytest.fixture
def server(seeded_server):
    return started(seeded_server, MEETING)


def meeting_of(kind, grants):
    """MEETING with the conference of that type and the members' stored grants (Alice, Bob,
    Carol)."""
    return dict(MEETING, conferences=[dict(MEETING["conferences"][0], type=kind)],
                members=[(7, user[0], g) for user, g in zip((ALICE, BOB, CAROL), grants)])


class Room:
    """The three members, joined, each with one UDP socket on its own host that sends its
    streams and receives what it subscribed to."""

    async def open(self, server):
        self.server = server
        self.m = {u: await log_on(server.port, u, HOSTS[u]) for u in (ALICE, BOB, CAROL)}
        self.sock = {u: udp(HOSTS[u]) for u in self.m}
        for member in self.m.values():
            await member.join(TAG, camera=True, microphone=True)
        return self

    async def close(self):
        for s in self.sock.values():
            s.close()
        for member in self.m.values():
            await member.close()

    async def subscribe(self, viewer, device):
        """The viewer's offer of the device, with the viewer's address made known to the relay."""
        offer = await self.m[viewer].offered(device["device_id"])
        self.sock[viewer].sendto(rtp(offer["receiver_ssrc"], 0), ("127.0.0.1", offer["port"]))
        settled(self.sock[viewer], offer["port"])
        return offer

    def send(self, author, device, text):
        self.sock[author].sendto(rtp(device["author_ssrc"], len(text), text),
                                 ("127.0.0.1", device["port"]))

    def heard(self, viewer, device):
        """What reached the viewer from the device's relay port up to now (devices may share a
        port: what the others sent there is counted too)."""
        return [payload_of(p) for p in settled(self.sock[viewer], device["port"])]

    async def withdrawn(self, viewer, device):
        await self.m[viewer].expect("device_disconnect",
                                    lambda b: b["device_id"] == device["device_id"])


def test_a_member_made_deaf_hears_nothing_more_and_is_offered_afresh_when_he_hears_again(
        server):
    async def go():
        room = await Room().open(server)
        alice = room.m[ALICE]
        try:
            mic = await alice.announce(MICROPHONE)
            first = await room.subscribe(BOB, mic)
            room.send(ALICE, mic, b"before")
            receive_until(room.sock[BOB], b"before")

            await alice.send("member_action", {"id": [BOB[0]], "action": GRANTS,
                                               "grants": DEAF})
            await room.withdrawn(BOB, mic)
            room.send(ALICE, mic, b"while-deaf")
            assert room.heard(BOB, mic) == [], "a deaf member still receives the microphone"

            await alice.send("member_action", {"id": [BOB[0]], "action": GRANTS, "grants": 0})
            again = await room.subscribe(BOB, mic)
            assert again["receiver_ssrc"] != first["receiver_ssrc"], again
            room.send(ALICE, mic, b"after")
            assert room.heard(BOB, mic) == [b"after"]
        finally:
            await room.close()
    run(go())


async def speaking_bit_taken_by_turning_off(room, carol_devices):
    await room.m[CAROL].send("turn_speaker", {})


async def speaking_bit_taken_by_a_moderator(room, carol_devices):
    await room.m[ALICE].send("member_action", {"id": [CAROL[0]], "action": GRANTS, "grants": 0})


async def speaking_bit_taken_by_an_administrator(room, carol_devices):
    members = [{"id": ALICE[0], "grants": SPEAKER}, {"id": BOB[0]}, {"id": CAROL[0]}]
    status, doc = await asyncio.to_thread(
        curl_json, room.server, "POST", "admin_save_conference_members", token=room.server.owner,
        body=json.dumps({"conference_id": 7, "members": members}))
    assert status == 200, doc


@pytest.mark.parametrize("take", [speaking_bit_taken_by_turning_off,
                                  speaking_bit_taken_by_a_moderator,
                                  speaking_bit_taken_by_an_administrator])
def test_a_listener_receives_nothing_more_of_a_sender_who_no_longer_speaks(server, take):
    """Carol's camera and microphone reach Bob while she speaks. Once she no longer speaks
    (she turns speaking off, or a moderator or an administrator takes her speaking bit), Bob is
    told both are gone
    and the relay sends him neither; when she speaks again he is offered them afresh."""
    async def go():
        room = await Room().open(server)
        carol = room.m[CAROL]
        try:
            devices = [await carol.announce(CAMERA), await carol.announce(MICROPHONE)]
            first = [await room.subscribe(BOB, d) for d in devices]
            for d in devices:
                room.send(CAROL, d, b"before")
                receive_until(room.sock[BOB], b"before")

            await take(room, devices)
            for d in devices:
                await room.withdrawn(BOB, d)
                room.send(CAROL, d, b"silent")
            assert [room.heard(BOB, d) for d in devices] == [[], []], "Bob still receives Carol"

            await carol.send("turn_speaker", {})
            for d, old in zip(devices, first):
                again = await room.subscribe(BOB, d)
                assert again["receiver_ssrc"] != old["receiver_ssrc"], again
                room.send(CAROL, d, b"again")
                assert room.heard(BOB, d) == [b"again"]
        finally:
            await room.close()
    run(go())


async def admin(room, route, body):
    status, doc = await asyncio.to_thread(curl_json, room.server, "POST", route,
                                          token=room.server.owner, body=json.dumps(body))
    assert status == 200, doc


async def carol_granted(room, grants):
    await room.m[ALICE].send("member_action", {"id": [CAROL[0]], "action": GRANTS,
                                               "grants": grants})


async def carol_saved(room, grants):
    await admin(room, "admin_save_conference_members", {"conference_id": 7, "members": [
        {"id": ALICE[0]}, {"id": BOB[0]}, {"id": CAROL[0], "grants": grants}]})


async def conference_typed(room, kind):
    await admin(room, "admin_save_conference", {"id": 7, "name": "Weekly", "tag": TAG,
                                                "founder_id": ALICE[0], "type": kind})


# How Carol stops being seen and heard by Bob, and how she is again: the stored grants the
# meeting starts with (type, Alice, Bob, Carol), the change and its undoing.
CHANGES = {
    "moderator": ((0, SPEAKER, 0, SPEAKER),
                  lambda room: carol_granted(room, 0), lambda room: carol_granted(room, SPEAKER)),
    "administrator": ((0, SPEAKER, 0, SPEAKER),
                      lambda room: carol_saved(room, 0), lambda room: carol_saved(room, SPEAKER)),
    "type change": ((SYMMETRIC, SPEAKER, 0, 0),
                    lambda room: conference_typed(room, 0),
                    lambda room: conference_typed(room, SYMMETRIC)),
}
PACKETS = 5


async def walked(server, device_type, take, give):
    """Carol's device reaches Bob; after take, Bob is told it is gone and gets none of its
    packets; after give, he is offered it again (a fresh receiver) and gets every packet."""
    room = await Room().open(server)

    def arrived(device, text):
        for i in range(PACKETS):
            room.sock[CAROL].sendto(rtp(device["author_ssrc"], i, text),
                                    ("127.0.0.1", device["port"]))
        return sum(p == text for p in room.heard(BOB, device))
    try:
        device = await room.m[CAROL].announce(device_type)
        first = await room.subscribe(BOB, device)
        assert arrived(device, b"before") == PACKETS

        await take(room)
        await room.withdrawn(BOB, device)
        assert arrived(device, b"hidden") == 0, "Bob still receives Carol's device"

        await give(room)
        again = await room.subscribe(BOB, device)
        assert again["receiver_ssrc"] != first["receiver_ssrc"], again
        assert arrived(device, b"shown") == PACKETS
    finally:
        await room.close()


@pytest.mark.parametrize("device_type", [MICROPHONE, CAMERA, SCREEN],
                         ids=["microphone", "camera", "screen"])
@pytest.mark.parametrize("change", list(CHANGES))
def test_what_a_change_hides_is_withdrawn_and_what_its_undoing_shows_is_offered_again(
        seeded_server, change, device_type):
    """Carol's device reaches Bob; a change makes her no speaker for him (a moderator takes her
    speaking bit, an administrator saves the members without it, the symmetric conference
    becomes an ordinary one): Bob is told the device is gone and gets none of its packets. The
    change undone, Bob is offered the device again and gets every packet."""
    (kind, *grants), take, give = CHANGES[change]
    server = started(seeded_server, meeting_of(kind, grants))
    run(walked(server, device_type, take, give))


async def bob_granted(room, grants):
    await room.m[ALICE].send("member_action", {"id": [BOB[0]], "action": GRANTS,
                                               "grants": grants})


def members_saved(alice, bob, carol):
    async def save(room):
        await admin(room, "admin_save_conference_members", {"conference_id": 7, "members": [
            {"id": ALICE[0], "grants": alice}, {"id": BOB[0], "grants": bob},
            {"id": CAROL[0], "grants": carol}]})
    return save


def founder_edited(kind, grants):
    """Alice's own edit of her conference: its type, and the members as they are stored."""
    async def edit(room):
        alice = room.m[ALICE]
        await alice.send("conference_update_request", {"action": 2, "conference": {
            "id": 7, "tag": TAG, "name": "Weekly", "founder_id": ALICE[0], "type": kind,
            "members": [{"id": user[0], "grants": g}
                        for user, g in zip((ALICE, BOB, CAROL), grants)]}})
        answer = await alice.expect("conference_update_response")
        assert answer["result"] == 1, answer
    return edit


# How Bob stops seeing or hearing a device of Carol's, who does not speak, and how he does
# again, by a change that is not Carol's own: his own grants, or the rule by which the
# conference lets everybody hear everybody. The stored grants the meeting starts with (type,
# Alice, Bob, Carol), the change, its undoing, and the devices the change concerns.
ALL = [MICROPHONE, CAMERA, SCREEN]
VIEWER_CHANGES = {
    "presenter by a moderator": ((0, SPEAKER, PRESENTER, 0),
                                 lambda room: bob_granted(room, 0),
                                 lambda room: bob_granted(room, PRESENTER), ALL),
    "presenter by an administrator": ((0, SPEAKER, PRESENTER, 0),
                                      members_saved(SPEAKER, 0, 0),
                                      members_saved(SPEAKER, PRESENTER, 0), ALL),
    "deaf by an administrator": ((0, SPEAKER, 0, SPEAKER),
                                 members_saved(SPEAKER, DEAF, SPEAKER),
                                 members_saved(SPEAKER, 0, SPEAKER), [MICROPHONE]),
    "hear-all by an administrator": ((HEAR_ALL, SPEAKER, 0, 0),
                                     lambda room: conference_typed(room, 0),
                                     lambda room: conference_typed(room, HEAR_ALL), [MICROPHONE]),
    "hear-all by the founder's edit": ((HEAR_ALL, SPEAKER, 0, 0),
                                       founder_edited(0, (SPEAKER, 0, 0)),
                                       founder_edited(HEAR_ALL, (SPEAKER, 0, 0)), [MICROPHONE]),
}
DEVICE_NAMES = {MICROPHONE: "microphone", CAMERA: "camera", SCREEN: "screen"}


@pytest.mark.parametrize("change,device_type", [
    pytest.param(change, device, id=f"{change}-{DEVICE_NAMES[device]}")
    for change, (*_, devices) in VIEWER_CHANGES.items() for device in devices])
def test_what_a_change_on_the_viewers_side_hides_is_offered_again_when_it_is_undone(
        seeded_server, change, device_type):
    """Carol, no speaker, reaches Bob only through what Bob may (he is a presenter, he is not
    deaf, the conference lets everybody hear everybody). A moderator or an administrator takes
    his bit, or the conference becomes an ordinary one (an administrator's save, the founder's
    own edit): Bob is told the device is gone and gets none of its packets. The change undone,
    he is offered it again and gets every packet."""
    (kind, *grants), take, give, _ = VIEWER_CHANGES[change]
    server = started(seeded_server, meeting_of(kind, grants))
    run(walked(server, device_type, take, give))


def test_a_member_save_keeps_the_founders_own_speaking(seeded_server):
    """The founder speaks because she founded the conference, not by a stored grant: an
    administrator's save of the member list that names her without one leaves her camera and
    microphone with the listener, packet for packet."""
    server = started(seeded_server, meeting_of(0, (0, 0, SPEAKER)))

    async def go():
        room = await Room().open(server)
        try:
            devices = [await room.m[ALICE].announce(CAMERA),
                       await room.m[ALICE].announce(MICROPHONE)]
            for d in devices:
                await room.subscribe(BOB, d)
            await carol_saved(room, 0)  # answered once the save has done all it does
            for d in devices:
                for i in range(PACKETS):
                    room.sock[ALICE].sendto(rtp(d["author_ssrc"], i, b"founder"),
                                            ("127.0.0.1", d["port"]))
                assert room.heard(BOB, d).count(b"founder") == PACKETS
            gone = [b for n, b in room.m[BOB].frames if n == "device_disconnect"]
            assert gone == [], gone
        finally:
            await room.close()
    run(go())
