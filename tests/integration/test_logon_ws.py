"""Logon over a real WebSocket against the real server: a password logon with the frames it
brings, the signed access token checked by an independent JWT library, token logons (good,
tampered), the ban after repeated bad passwords and a media channel that joins the command
session."""
import asyncio
import json
import sqlite3
import re
import time

import jwt
import pytest
import websockets

from frontend_server import Server, insert_user, start_seeded, wait_for

SECRET = "integration-secret-0123456789abcdef"
TTL = 3600
ALICE = (1001, "Alice", "alice", "wonderland")
BOB = (1002, "Bob", "bob", "builder")


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def name_of(frame):
    doc = json.loads(frame)
    assert isinstance(doc, dict) and len(doc) == 1, frame
    return next(iter(doc))


def body_of(frame):
    return next(iter(json.loads(frame).values()))


@pytest.fixture
def server(tmp_path):
    """A server with its databases under tmp_path and one user, Alice, whose password is stored
    in clear text as an older database keeps it."""
    from conftest import MVSERVER
    env = {"MV_JWT_SECRET": SECRET, "MV_JWT_TTL_SEC": str(TTL)}
    srv = Server(MVSERVER, tmp_path, env=env)
    start_seeded(srv, lambda db: (insert_user(db, *ALICE, 1, 1), insert_user(db, *BOB, 2, 0)))
    yield srv
    code, _ = srv.stop()
    assert code == 0


async def recv_until(ws, name, timeout=10):
    """Frames up to and including the first one called name."""
    frames = []
    while True:
        frame = await asyncio.wait_for(ws.recv(), timeout)
        frames.append(frame)
        if name_of(frame) == name:
            return frames


async def drain(ws, quiet=0.5):
    frames = []
    try:
        while True:
            frames.append(await asyncio.wait_for(ws.recv(), quiet))
    except asyncio.TimeoutError:
        pass
    return frames


async def async_wait_for(predicate, timeout=15):
    """Polls without blocking the event loop, so the other connections keep answering."""
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not met in time"
        await asyncio.sleep(0.05)


def connect_request(**fields):
    return json.dumps({"connect_request": fields})


async def password_logon(ws, login="alice", password="wonderland", **extra):
    await ws.send(connect_request(login=login, password=password, **extra))
    return await recv_until(ws, "connect_response")


def flip_byte(token, index):
    c = token[index]
    return token[:index] + ("B" if c != "B" else "C") + token[index + 1:]


def test_password_logon_gives_the_frames_in_order_and_a_verifiable_token(server):
    async def go():
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/") as ws:
            before = int(time.time())
            frames = await password_logon(ws)
            after = int(time.time())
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
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/") as ws:
            token = body_of((await password_logon(ws))[-1])["access_token"]
        header, payload, signature = token.split(".")
        # One changed character in each part of the token, and a token of a different secret.
        bad = [flip_byte(token, 3),
               flip_byte(token, len(header) + 1 + len(payload) // 2),
               flip_byte(token, len(token) - 5),
               jwt.encode(jwt.decode(token, options={"verify_signature": False}),
                          "another secret", algorithm="HS256")]
        answers = []
        for t in bad:
            async with websockets.connect(f"ws://127.0.0.1:{server.port}/") as ws:
                await ws.send(connect_request(access_token=t))
                answers.append(body_of((await recv_until(ws, "connect_response"))[-1]))
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/") as ws:
            await ws.send(connect_request(access_token=token))
            good = body_of((await recv_until(ws, "connect_response"))[-1])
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
    assert "JWT access token accepted (login: alice" in server.log


def test_repeated_bad_passwords_ban_the_address(server):
    async def attempt(password):
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/") as ws:
            return body_of((await password_logon(ws, password=password))[-1])["result"]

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
            async with websockets.connect(f"ws://127.0.0.1:{server.port}/") as ws:
                frames = await password_logon(ws, login=f"nobody{i}", password="x")
                results.append(body_of(frames[-1])["result"])
        return results
    assert run(go()) == [8] * 5  # account not found
    assert wait_for(lambda: "Fail2Ban::Banned: 127.0.0.1" in server.log), server.log


def test_media_channel_attaches_to_the_command_session(server):
    async def go():
        url = f"ws://127.0.0.1:{server.port}/"
        async with websockets.connect(url) as control:
            answer = body_of((await password_logon(control))[-1])
            token = answer["access_token"]
            async with websockets.connect(url) as media:
                await media.send(connect_request(access_token=token, channel_type=1))
                attached = body_of((await recv_until(media, "connect_response"))[-1])
            async with websockets.connect(url) as media:
                await media.send(connect_request(access_token=flip_byte(token, len(token) - 5),
                                                 channel_type=1))
                tampered = body_of((await recv_until(media, "connect_response"))[-1])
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


def test_reconnect_with_the_same_instance_restores_the_session_without_a_leave(server):
    async def go():
        url = f"ws://127.0.0.1:{server.port}/"
        async with websockets.connect(url) as bob:
            await password_logon(bob, login="bob", password="builder")
            await drain(bob, 0.3)
            alice = await websockets.connect(url)
            first = body_of((await password_logon(alice, control_instance_id="inst-1"))[-1])
            alice.transport.abort()  # the TCP connection drops without a close handshake
            await async_wait_for(lambda: "Logout :: Command session stale" in server.log)
            async with websockets.connect(url) as again:
                second = body_of(
                    (await password_logon(again, control_instance_id="inst-1"))[-1])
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
        url = f"ws://127.0.0.1:{server.port}/"
        async with websockets.connect(url) as bob:
            await password_logon(bob, login="bob", password="builder")
            alice = await websockets.connect(url)
            await password_logon(alice, control_instance_id="inst-1")
            await drain(bob, 0.3)
            alice.transport.abort()
            await async_wait_for(lambda: "Logout :: Command session stale" in server.log)
            dropped = time.monotonic()
            frame = None
            while frame is None:
                f = await asyncio.wait_for(bob.recv(), 40)
                if name_of(f) == "change_contact_state" and body_of(f)["id"] == ALICE[0]:
                    frame = f
            return body_of(frame), time.monotonic() - dropped
    notice, after = run(go())
    assert notice["state"] == 1, notice  # offline
    assert 19 <= after <= 35, after  # the 20 s grace, plus at most the cleanup timer's period
