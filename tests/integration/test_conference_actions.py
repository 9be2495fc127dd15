"""Actions inside a running conference and calls between users, with several clients against
the real server: the member-action rights rule (a client-written answer result does not lift
it), kicks, grant changes that reach the target and outlive a restart, the runtime end time's
bounds, the speaker toggle offering the speaker's devices to the others, speak requests for the
managers only, calls that ring every session of the callee and whose answers reach only the
caller that rang, and manager invitations with the member's opt-out."""
import sqlite3
import time

import pytest

from frontend_server import wait_for
from test_conference_ws import create, log_on, run, users
from test_media_relay import free_udp_pair

ALICE = (1001, "Alice", "alice", "wonderland", 1)  # founder of the conference
BOB = (1002, "Bob", "bob", "builder", 0)
CAROL = (1003, "Carol", "carol", "singer", 0)
DAVE = (1004, "Dave", "dave", "diver", 0)  # no member of the conference
TAG = "room"

KICK, GRANTS, MOVE_TOP, TIME_LIMIT = 9, 10, 5, 17
READONLY = 0x4000
REFUSAL = {"id": [], "result": 2}


@pytest.fixture
def server(seeded_server):
    start = free_udp_pair()
    return seeded_server(users=users(ALICE, BOB, CAROL, DAVE),
                         extra=f"[Translator]\nStartPort = {start}\nCount = 2\n")


def db_rows(server, sql, *args):
    with sqlite3.connect(server.main_db) as db:
        rows = db.execute(sql, args).fetchall()
    db.close()
    return rows


def action(ids, number, grants=0, result=0):
    body = {"id": ids, "action": number, "grants": grants}
    if result:
        body["result"] = result
    return body


def names(client):
    return [n for n, _ in client.frames]


async def meet(server, users, media=None, grants=0):
    """Logs the users on; Alice makes the conference with Bob and Carol and all of them join."""
    media = media or {}
    clients = [await log_on(server.port, u) for u in users]
    alice = clients[0]
    request = create(TAG, ALICE[0], [BOB[0], CAROL[0]])
    request["conference"]["grants"] = grants
    await alice.send("conference_update_request", request)
    made = await alice.expect("conference_update_response")
    assert made["result"] == 1, made
    for user, c in zip(users, clients):
        await c.send("connect_to_conference_request", dict({"tag": TAG}, **media.get(user[0], {})))
        joined = await c.expect("connect_to_conference_response")
        assert joined["result"] == 1, joined
    return made["id"], clients


async def sync(client, other_id):
    """Waits until the client has seen the member record of other_id that a raised hand sends;
    every frame written to it before is then among client.frames."""
    await client.expect("change_member_state",
                        lambda b: any(m["id"] == other_id and m.get("grants", 0) & 0x40000
                                      for m in b))


async def close(*clients):
    for c in clients:
        await c.ws.close()


def test_rights_rule_holds_whatever_result_the_client_writes(server):
    async def go():
        _, (alice, bob, carol) = await meet(server, (ALICE, BOB, CAROL))
        # An ordinary participant's kick, grant change, move and time limit are refused even
        # when they carry an answer's result.
        for body in (action([BOB[0]], KICK, result=3), action([BOB[0]], GRANTS, 0x1000, 4),
                     action([BOB[0]], MOVE_TOP, result=5),
                     action([], TIME_LIMIT, int(time.time()) + 600, 3)):
            await carol.send("member_action", body)
            assert await carol.expect("member_action") == REFUSAL, body
        # A pure answer relay from an ordinary participant goes through with its result.
        await carol.send("member_action", action([ALICE[0]], 1, result=3))
        relayed = await alice.expect("member_action")
        assert relayed["action"] == 1 and relayed["result"] == 3, relayed
        assert relayed["actor_id"] == CAROL[0] and relayed["actor_name"] == "Carol", relayed
        # A move without a target is refused, also for the founder.
        await alice.send("member_action", action([], MOVE_TOP))
        assert await alice.expect("member_action") == REFUSAL
        # Bob never got a kick, and is still in: his raised hand reaches Alice.
        await bob.send("want_speak", {"raised_hand": 1})
        await sync(alice, BOB[0])
        await sync(bob, BOB[0])
        assert "member_action" not in names(bob), bob.frames
        # The founder's kick reaches Bob and puts him out.
        await alice.send("member_action", action([BOB[0]], KICK))
        kicked = await bob.expect("member_action")
        assert kicked["action"] == KICK and kicked["actor_id"] == ALICE[0], kicked
        await carol.expect("change_member_state",
                           lambda b: b == [{"id": BOB[0], "type": 1, "state": 2}])
        await close(alice, bob, carol)
    run(go())
    assert wait_for(lambda: "Processor::MemberAction client Carol not allowed to manage "
                            "conference room" in server.log)


def test_grant_change_reaches_the_target_and_is_stored(server):
    async def go():
        cid, (alice, bob, carol) = await meet(
            server, (ALICE, BOB, CAROL),
            {BOB[0]: {"has_camera": True, "has_microphone": True}})
        await alice.send("member_action", action([BOB[0]], GRANTS, READONLY | 0x40000))
        camera = await bob.expect("member_action")
        microphone = await bob.expect("member_action")
        assert (camera["action"], microphone["action"]) == (1, 2), (camera, microphone)
        assert camera["actor_id"] == ALICE[0] and camera["actor_name"] == "Alice", camera
        for c in (alice, bob, carol):
            await c.expect("change_member_state",
                           lambda b: len(b) == 3 and any(m["id"] == BOB[0] and
                                                         m.get("grants", 0) & READONLY
                                                         for m in b))
        await close(alice, bob, carol)
        return cid
    cid = run(go())
    assert wait_for(lambda: "Conference member grants changed (conference: room, actor_id: 1001, "
                            "targets: 1, grants: 16384, connected_clients: 3)" in server.log)
    code, _ = server.stop()
    assert code == 0
    assert db_rows(server, "select grants from conference_clients where conference_id = ? and "
                           "client_id = ?", cid, BOB[0]) == [(READONLY,)]
    server.start()

    async def again():
        alice, bob = [await log_on(server.port, u) for u in (ALICE, BOB)]
        for c in (alice, bob):
            await c.send("connect_to_conference_request", {"tag": TAG})
            assert (await c.expect("connect_to_conference_response"))["result"] == 1
        seen = await alice.expect("change_member_state",
                                  lambda b: any(m["id"] == BOB[0] for m in b))
        await close(alice, bob)
        return next(m for m in seen if m["id"] == BOB[0])
    record = run(again())
    assert record["grants"] & READONLY, record


def test_runtime_end_time_is_bounded_and_stored(server):
    async def go():
        cid, (alice, bob) = await meet(server, (ALICE, BOB))
        now = int(time.time())
        await alice.send("member_action", action([], TIME_LIMIT, now + 86400 + 60))
        assert await alice.expect("member_action") == REFUSAL
        await alice.send("member_action", action([BOB[0]], TIME_LIMIT, now + 600))
        assert await alice.expect("member_action") == REFUSAL
        await alice.send("member_action", action([], TIME_LIMIT, now + 600))
        for c in (alice, bob):
            notice = await c.expect("member_action")
            assert notice["action"] == TIME_LIMIT and notice["grants"] == now + 600, notice
        await close(alice, bob)
        return cid, now
    cid, now = run(go())
    assert db_rows(server, "select ends_at, updated_by from conference_runtime_limits where "
                           "conference_id = ?", cid) == [(now + 600, ALICE[0])]


async def announce_microphone(client):
    await client.send("device_params", {"device_type": 4})
    params = await client.expect("device_params")
    await client.send("device_connect", {"connect_type": 1, "device_type": 4,
                                         "device_id": params["id"],
                                         "author_ssrc": params["ssrc"], "name": "mic"})
    await client.expect("device_connect", lambda b: b.get("connect_type") == 1)
    return params["id"]


def test_turn_speaker_offers_the_speakers_devices_and_speak_requests_reach_managers(server):
    async def go():
        _, (alice, bob, carol) = await meet(server, (ALICE, BOB, CAROL),
                                            {BOB[0]: {"has_microphone": True}})
        device = await announce_microphone(bob)
        # Carol, no presenter, does not hear Bob while he is no speaker.
        await bob.send("want_speak", {"raised_hand": 1})
        await sync(carol, BOB[0])
        assert not any(n == "device_connect" for n in names(carol)), carol.frames
        carol.frames.clear()

        await bob.send("turn_speaker", {})
        offer = await carol.expect("device_connect", lambda b: b.get("connect_type") == 2)
        assert offer["device_id"] == device and offer["client_id"] == BOB[0], offer
        assert offer["port"] > 0 and offer["receiver_ssrc"] > 0, offer
        for c in (alice, bob, carol):
            await c.expect("change_member_state",
                           lambda b: len(b) == 1 and b[0]["id"] == BOB[0] and
                           b[0].get("grants", 0) & 0x800)

        # A speak request reaches the founder, not the other participants.
        await carol.send("want_speak", {})
        request = await alice.expect("want_speak")
        assert request["user_id"] == CAROL[0] and request["user_name"] == "Carol", request
        await carol.send("want_speak", {"raised_hand": 1})
        await sync(bob, CAROL[0])
        assert "want_speak" not in names(bob), bob.frames

        # Turning off withdraws the microphone from Carol.
        await bob.send("turn_speaker", {})
        gone = await carol.expect("device_disconnect")
        assert gone == {"type": 4, "device_id": device, "client_id": BOB[0]}, gone
        await close(alice, bob, carol)
    run(go())


def test_turn_speaker_follows_the_conference_speaking_rules(server):
    async def go():
        # deny_turn_speak: an ordinary participant may not start speaking.
        _, (alice, bob) = await meet(server, (ALICE, BOB), grants=1)
        await bob.send("turn_speaker", {})
        record = await bob.expect("change_member_state",
                                  lambda b: len(b) == 1 and b[0]["id"] == BOB[0])
        assert not record[0].get("grants", 0) & 0x800, record
        await close(alice, bob)
    run(go())
    assert wait_for(lambda: "TurnSpeaker refused by conference policy (conference: room, "
                            "client_id: 1002" in server.log)


def test_a_call_rings_every_session_and_only_a_rung_answer_reaches_the_caller(server):
    async def go():
        alice = await log_on(server.port, ALICE)
        bob1 = await log_on(server.port, BOB)
        bob2 = await log_on(server.port, BOB)
        carol = await log_on(server.port, CAROL)
        await alice.send("call_request", {"name": "Bob", "type": 1})
        rings = [await b.expect("call_request") for b in (bob1, bob2)]
        for ring in rings:
            assert ring["id"] == ALICE[0] and ring["name"] == "Alice" and ring["type"] == 1, ring
        assert "call_response" not in names(alice), alice.frames

        # Carol answers a call that rang Bob, not her: it reaches nobody.
        await carol.send("call_response", {"id": ALICE[0],
                                           "connection_id": rings[0]["connection_id"], "type": 3})
        # Carol's next frame reaches Alice after anything her answer would have sent.
        await carol.send("call_request", {"name": "Alice", "type": 2})
        await alice.expect("call_request", lambda b: b["id"] == CAROL[0] and b["type"] == 2)
        assert "call_response" not in names(alice), alice.frames

        await bob1.send("call_response", {"id": rings[0]["id"],
                                          "connection_id": rings[0]["connection_id"],
                                          "type": 3})
        answer = await alice.expect("call_response")
        assert answer["id"] == BOB[0] and answer["name"] == "Bob" and answer["type"] == 3, answer
        cancel = await bob2.expect("call_request")
        assert cancel == {"name": "", "id": 0, "connection_id": 0, "type": 2, "time_limit": 0}
        # Alice got one answer only: Carol's did not come through.
        assert "call_response" not in names(alice), alice.frames
        assert "call_request" not in names(bob1), bob1.frames

        # Calling oneself, and calling nobody.
        await alice.send("call_request", {"name": "0001", "type": 1})
        assert (await alice.expect("call_response"))["type"] == 1
        await alice.send("call_request", {"name": "Nobody", "type": 1})
        unreachable = await alice.expect("call_response")
        assert unreachable == {"id": 0, "connection_id": 0, "name": "Nobody", "type": 2,
                               "time_limit": 0}, unreachable
        await close(alice, bob1, bob2, carol)
    run(go())
    assert wait_for(lambda: "CallResponse dropped: client (1003, 1) was not rung by (1001, 1)"
                    in server.log)


def test_invitations_make_members_and_respect_the_opt_out(server):
    async def go():
        cid, (alice, bob) = await meet(server, (ALICE, BOB))
        dave = await log_on(server.port, DAVE)
        # An ordinary participant may not invite.
        await bob.send("send_connect_to_conference", {"tag": TAG, "connecter_id": DAVE[0],
                                                      "connecter_connection_id": 4294967295})
        await alice.send("send_connect_to_conference", {
            "tag": TAG, "connecter_id": DAVE[0], "connecter_connection_id": 4294967295,
            "flags": 5})
        invitation = await dave.expect("send_connect_to_conference")
        assert invitation == {"tag": TAG, "connecter_id": -1,
                              "connecter_connection_id": 4294967295, "flags": 5}, invitation
        assert "send_connect_to_conference" not in names(dave)
        await dave.send("schedule_connect", {"tag": TAG, "name": "", "time_limit": 0,
                                             "decline": True})
        await close(alice, bob, dave)
        return cid
    cid = run(go())
    assert wait_for(lambda: "SendConnectToConference rejected (requester_id: 1002" in server.log)
    assert db_rows(server, "select grants from conference_clients where conference_id = ? and "
                           "client_id = ?", cid, DAVE[0]) == [(0x2000,)]
    assert wait_for(lambda: db_rows(server, "select client_id from conference_invite_opt_outs "
                                            "where conference_id = ?", cid) == [(DAVE[0],)])

    async def after_opt_out():
        alice, dave = [await log_on(server.port, u) for u in (ALICE, DAVE)]
        await alice.send("connect_to_conference_request", {"tag": TAG})
        assert (await alice.expect("connect_to_conference_response"))["result"] == 1
        await alice.send("send_connect_to_conference", {"tag": TAG, "connecter_id": DAVE[0],
                                                        "connecter_connection_id": 4294967295})
        # Alice's next frame to Dave comes after anything the invitation would have sent him.
        await alice.send("call_request", {"name": "Dave", "type": 1})
        await dave.expect("call_request")
        await close(alice, dave)
        return dave
    dave = run(after_opt_out())
    assert "send_connect_to_conference" not in names(dave), dave.frames
    assert wait_for(lambda: "Conference invitation suppressed after recipient opt-out "
                            "(requester_id: 1001, target_id: 1004, conference: room)"
                    in server.log)
