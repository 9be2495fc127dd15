"""Logon over a real WebSocket against the real server: a password logon with the frames it
brings, the signed access token checked by an independent JWT library, token logons (good,
tampered), the ban after repeated bad passwords and a media channel that joins the command
session."""
import asyncio
import sqlite3
import re
import time

import jwt
import pytest

from frontend_server import async_wait_for, wait_for
from ws_client import body_of, connect, drain, logon, name_of, recv_until, run

SECRET = "integration-secret-0123456789abcdef"
TTL = 3600
ALICE = (1001, "Alice", "alice", "wonderland")
BOB = (1002, "Bob", "bob", "builder")
ALICE_LOGON = {"login": ALICE[2], "password": ALICE[3]}


@pytest.fixture
def server(seeded_server):
    """A server with its databases under tmp_path and one user, Alice, whose password is stored
    in clear text as an older database keeps it. The tests read the session lines of the log:
    none is held back."""
    return seeded_server(users=[ALICE + (1, 1), BOB + (2, 0)],
                         env={"MV_JWT_SECRET": SECRET, "MV_JWT_TTL_SEC": str(TTL),
                              "MV_LOG_SOURCE_BURST": "1000"})


async def contact_state(ws, user_id, timeout=15):
    """The body of the next change_contact_state about user_id; other frames are dropped."""
    while True:
        f = await asyncio.wait_for(ws.recv(), timeout)
        if name_of(f) == "change_contact_state" and body_of(f)["id"] == user_id:
            return body_of(f)


def flip_byte(token, index):
    c = token[index]
    return token[:index] + ("B" if c != "B" else "C") + token[index + 1:]


def test_password_logon_gives_the_frames_in_order_and_a_verifiable_token(server):
    async def go():
        async with connect(server.port) as ws:
            before = int(time.time())
            frames = await logon(ws, **ALICE_LOGON)
            after = int(time.time())
            # Up to the last list however slowly they come, then whatever follows at once.
            frames += await recv_until(ws, "conferences_list")
            frames += await drain(ws)
            return frames, before, after
    frames, before, after = run(go())
    names = [name_of(f) for f in frames]
    # The user's own contact-state notice, the answer, then every list, in its order.
    assert names[:2] == ["change_contact_state", "connect_response"], names
    assert names[2:] == ["chat_mute_list", "group_list", "contact_list", "conferences_list"], \
        names
    notice = body_of(frames[0])
    assert notice["id"] == ALICE[0] and notice["state"] == 2, notice  # online
    answer = body_of(frames[1])
    assert answer["result"] == 1, answer
    assert answer["id"] == ALICE[0]
    assert answer["server_version"] > 0
    assert len(answer["secure_key"]) == 64 and int(answer["secure_key"], 16) >= 0
    assert answer["refresh_token"]
    assert wait_for(lambda: "LogonClient :: Connected (sid_login: alice" in server.log)
    assert "wonderland" not in server.log

    claims = jwt.decode(answer["access_token"], SECRET, algorithms=["HS256"],
                        audience="meridvolta", issuer="Meridvolta",
                        options={"require": ["exp", "iat", "sub", "jti"]})
    assert claims["sub"] == ALICE[0]
    assert claims["login"] == "alice" and claims["name"] == "Alice"
    assert claims["typ"] == "access"
    assert {"control", "media"} <= set(claims["scope"])
    assert before - 1 <= claims["iat"] <= after + 1
    assert claims["exp"] - claims["iat"] == TTL
    with pytest.raises(jwt.InvalidSignatureError):
        jwt.decode(answer["access_token"], "another secret", algorithms=["HS256"],
                   audience="meridvolta")

    # The clear-text password of the older database was replaced by a hash on first use.
    with sqlite3.connect(server.main_db) as db:
        stored = db.execute("select password from clients where id = ?", (ALICE[0],)).fetchone()
    db.close()
    assert stored[0] != "wonderland" and "wonderland" not in stored[0]


def test_token_logon_takes_the_token_and_refuses_a_tampered_one(server):
    async def go():
        async with connect(server.port) as ws:
            token = body_of((await logon(ws, **ALICE_LOGON))[-1])["access_token"]
        header, payload, signature = token.split(".")
        # One changed character in each part of the token, and a token of a different secret.
        bad = [flip_byte(token, 3),
               flip_byte(token, len(header) + 1 + len(payload) // 2),
               flip_byte(token, len(token) - 5),
               jwt.encode(jwt.decode(token, options={"verify_signature": False}),
                          "another secret", algorithm="HS256")]
        answers = []
        for t in bad:
            async with connect(server.port) as ws:
                answers.append(body_of((await logon(ws, access_token=t))[-1]))
        async with connect(server.port) as ws:
            good = body_of((await logon(ws, access_token=token))[-1])
        return token, answers, good
    token, answers, good = run(go())
    for a in answers:
        assert a["result"] == 2, a  # credentials error
        assert "access_token" not in a
    assert good["result"] == 1 and good["id"] == ALICE[0], good
    assert good["access_token"] == token
    assert "refresh_token" not in good  # only a credential logon issues one
    assert wait_for(lambda: server.log.count("LogonCommandLoop :: Invalid access token")
                    == len(answers)), server.log
    assert wait_for(lambda: "JWT access token accepted (login: alice" in server.log), server.log


def test_repeated_bad_passwords_ban_the_address(server):
    async def attempt(password):
        async with connect(server.port) as ws:
            return body_of((await logon(ws, login=ALICE[2], password=password))[-1])["result"]

    async def go():
        bad = [await attempt(f"wrong-{i}") for i in range(5)]
        # Once banned, even the right password is refused with the ban result.
        return bad, await attempt("wonderland")
    bad, after = run(go())
    assert bad == [2] * 5, bad
    assert after == 7
    assert wait_for(lambda: "Fail2Ban::Banned: 127.0.0.1, interface: ClientApplication"
                    in server.log), server.log
    assert wait_for(lambda: "LogonCommandLoop :: Banned (login: alice, client_socket: 127.0.0.1:"
                    in server.log), server.log
    with sqlite3.connect(server.data / "security.db") as db:
        rows = db.execute("select address, interface_type, status from bans").fetchall()
    db.close()
    assert rows == [("127.0.0.1", 1, 1)], rows  # client application, banned


def test_unknown_account_counts_towards_the_ban(server):
    async def go():
        results = []
        for i in range(5):
            async with connect(server.port) as ws:
                frames = await logon(ws, login=f"nobody{i}", password="x")
                results.append(body_of(frames[-1])["result"])
        return results
    assert run(go()) == [8] * 5  # account not found
    assert wait_for(lambda: "Fail2Ban::Banned: 127.0.0.1" in server.log), server.log


def test_media_channel_attaches_to_the_command_session(server):
    async def go():
        async with connect(server.port) as control:
            answer = body_of((await logon(control, **ALICE_LOGON))[-1])
            token = answer["access_token"]
            async with connect(server.port) as media:
                attached = body_of((await logon(media, access_token=token, channel_type=1))[-1])
            async with connect(server.port) as media:
                tampered = body_of((await logon(media, access_token=flip_byte(
                    token, len(token) - 5), channel_type=1))[-1])
        return answer, attached, tampered
    answer, attached, tampered = run(go())
    assert attached["result"] == 1, attached
    assert attached["id"] == answer["id"]
    # The channel is a new entry of the same user, found through the command session's token;
    # it carries no tokens or keys of its own.
    assert attached["connection_id"] not in (0, answer["connection_id"]), attached
    assert attached["server_version"] == 0
    assert not {"access_token", "refresh_token", "secure_key"} & attached.keys(), attached
    assert tampered["result"] == 2, tampered
    assert wait_for(lambda: "LogonWSMedia :: Connected to ws media channel (login: alice"
                    in server.log), server.log
    # Written after the channel's socket closed, yet naming the peer it had.
    assert wait_for(lambda: re.search(
        r"Logout :: Logouted \(client_id: \d+, connection_id: \d+, connection_type: WSMedia, "
        r"client_socket: 127\.0\.0\.1:\d+\)", server.log)), server.log


async def logged_on(server, login):
    """Waits until the server has finished the logon of `login`: the answer reaches the client
    while the logon is still being recorded, and a drop before that ends a session that never
    was whole (no stale time to restore it in)."""
    await async_wait_for(lambda: f"LogonClient :: Connected (sid_login: {login}," in server.log)


def test_reconnect_with_the_same_instance_restores_the_session_without_a_leave(server):
    async def go():
        async with connect(server.port) as bob:
            await logon(bob, login=BOB[2], password=BOB[3])
            await drain(bob, 0.3)
            alice = await connect(server.port)
            first = body_of((await logon(alice, **ALICE_LOGON, control_instance_id="inst-1"))[-1])
            await logged_on(server, "alice")
            alice.transport.abort()  # the TCP connection drops without a close handshake
            await async_wait_for(lambda: "Logout :: Command session stale" in server.log)
            async with connect(server.port) as again:
                second = body_of(
                    (await logon(again, **ALICE_LOGON, control_instance_id="inst-1"))[-1])
                seen_by_bob = await drain(bob)
        return first, second, seen_by_bob
    first, second, seen_by_bob = run(go())
    assert first["result"] == 1 and second["result"] == 1, second
    assert second["id"] == ALICE[0]
    assert wait_for(lambda: "LogonClient :: Restored stale command session (sid_login: alice"
                    in server.log), server.log
    assert re.search(r"Logout :: Command session stale, delayed cleanup scheduled \(client_id: "
                     r"\d+, connection_id: \d+, grace_sec: 20, client_socket: 127\.0\.0\.1:\d+\)",
                     server.log), server.log
    states = [body_of(f)["state"] for f in seen_by_bob
              if name_of(f) == "change_contact_state" and body_of(f)["id"] == ALICE[0]]
    assert states and 1 not in states, seen_by_bob  # shown online again, never offline


def test_without_a_reconnect_the_leave_comes_after_the_stale_time(server):
    async def go():
        async with connect(server.port) as bob:
            await logon(bob, login=BOB[2], password=BOB[3])
            alice = await connect(server.port)
            await logon(alice, **ALICE_LOGON, control_instance_id="inst-1")
            await logged_on(server, "alice")
            # Bob has seen Alice come online before she drops, so that the next notice about
            # her is the one her leave sends.
            assert (await contact_state(bob, ALICE[0]))["state"] == 2
            await drain(bob, 0.3)
            alice.transport.abort()
            await async_wait_for(lambda: "Logout :: Command session stale" in server.log)
            dropped = time.monotonic()
            notice = await contact_state(bob, ALICE[0], 40)
            return notice, time.monotonic() - dropped
    notice, after = run(go())
    assert notice["state"] == 1, notice  # offline
    assert 19 <= after <= 35, after  # the 20 s grace, plus at most the cleanup timer's period


# A command session that asks to be a media or blob channel as well is refused and stays the
# command session it was: its own logout still ends it as one, and its contacts are told.
@pytest.mark.parametrize("channel_type", [1, 2], ids=["media", "blob"])
def test_a_logged_on_command_session_is_refused_as_a_channel(server, channel_type):
    async def go():
        async with connect(server.port) as bob:
            await logon(bob, login=BOB[2], password=BOB[3])
            async with connect(server.port) as alice:
                answer = body_of((await logon(alice, **ALICE_LOGON))[-1])
                await logged_on(server, "alice")
                assert (await contact_state(bob, ALICE[0]))["state"] == 2
                again = body_of((await logon(alice, access_token=answer["access_token"],
                                             channel_type=channel_type))[-1])
                await alice.send('{"disconnect": {}}')
                notice = await contact_state(bob, ALICE[0])
        return again, notice
    again, notice = run(go())
    assert again["result"] == 6, again
    assert notice["state"] == 1, notice  # offline at once: no seat is left behind
    assert wait_for(lambda: re.search(r"Logout :: Logouted \(client_id: 1001, connection_id: "
                                      r"\d+, client_socket: 127\.0\.0\.1:\d+\)", server.log)
                    ), server.log
