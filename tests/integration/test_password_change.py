"""A new password against the real server: a change by the user herself (the current password
given) or by an administrator ends the access and refresh tokens issued before it, across a
restart too, and closes her other sessions; the session that changed its own password stays,
with fresh tokens that work at once, in the same second as the change."""
import asyncio
import json

import pytest
import websockets

from test_admin_api import OWNER, SECRET
from test_mail_recovery import accepted, post
from ws_client import body_of, password_logon, recv_until, token_logon

ALICE = (3201, "Alice", "alice", "alice-password", 0)


@pytest.fixture
def server(seeded_server):
    srv = seeded_server(users=[(u[0], u[1], u[2], u[3], u[0], u[4]) for u in (OWNER, ALICE)],
                        env={"MV_JWT_SECRET": SECRET})
    srv.secrets |= {"fresh-password", "set-by-admin"}  # never in its log
    return srv


def run(coro, timeout=90):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def logged_on(server, password=ALICE[3]):
    ws, answer = await password_logon(server.port, ALICE[2], password)
    assert answer["result"] == 1, answer
    server.secrets |= {answer["access_token"], answer["refresh_token"]}
    return ws, answer["access_token"], answer["refresh_token"]


async def closed_by_server(ws, timeout=15):
    try:
        while True:
            await asyncio.wait_for(ws.recv(), timeout)
    except websockets.ConnectionClosed:
        return True
    except asyncio.TimeoutError:
        return False


def ended(server, access, refresh):
    """Whether neither token of a pair is taken any more: the API refuses the access token, a
    command logon under it fails, and a refresh with the refresh token is refused."""
    async def token_refused():
        ws, answer = await token_logon(server.port, access)
        await ws.close()
        return answer["result"] != 1
    return (not accepted(server, access) and run(token_refused()) and
            post(server, "auth_refresh", {"refresh_token": refresh})[0] == 401)


def logs_on(server, password):
    async def go():
        ws, answer = await password_logon(server.port, ALICE[2], password)
        await ws.close()
        return answer["result"] == 1
    return run(go())


def test_a_change_of_ones_own_password_ends_every_other_token_and_session(server):
    async def go():
        keeper, keeper_access, keeper_refresh = await logged_on(server)
        other, other_access, other_refresh = await logged_on(server)
        await keeper.send(json.dumps({"user_update_request": {
            "action": 2, "password": "fresh-password", "current_password": ALICE[3]}}))
        answer = body_of((await recv_until(keeper, "user_update_response"))[-1])
        server.secrets |= {t for t in (answer.get("access_token"), answer.get("refresh_token"))
                           if t}
        # Taken at once, in the second of the change.
        fresh_taken = await asyncio.to_thread(accepted, server, answer.get("access_token", ""))
        other_closed = await closed_by_server(other)
        # The session that made the change is still logged on: it is answered.
        await keeper.send(json.dumps({"user_update_request": {"action": 2, "name": "Alicia"}}))
        again = body_of((await recv_until(keeper, "user_update_response"))[-1])
        await keeper.close()
        return (answer, fresh_taken, other_closed, again,
                [(keeper_access, keeper_refresh), (other_access, other_refresh)])

    answer, fresh_taken, other_closed, again, earlier = run(go())
    assert answer["result"] == 1, answer
    assert answer["access_token"] and answer["refresh_token"], answer
    assert fresh_taken
    assert other_closed
    assert again["result"] == 1, again
    for access, refresh in earlier:
        assert ended(server, access, refresh)

    refreshed = post(server, "auth_refresh", {"refresh_token": answer["refresh_token"]})
    assert refreshed[0] == 200, refreshed
    server.secrets |= {refreshed[1]["access_token"], refreshed[1]["refresh_token"]}
    assert logs_on(server, "fresh-password") and not logs_on(server, ALICE[3])

    # The end of the earlier tokens is stored, not only held by the process.
    code, _ = server.stop()
    assert code == 0
    server.start()
    assert ended(server, *earlier[0])
    assert accepted(server, answer["access_token"])


def test_a_password_set_by_an_administrator_ends_the_users_tokens_and_sessions(server):
    async def go():
        ws, access, refresh = await logged_on(server)
        owner_ws, owner_answer = await password_logon(server.port, OWNER[2], OWNER[3])
        owner_access = owner_answer["access_token"]
        server.secrets |= {owner_access, owner_answer["refresh_token"]}
        saved = await asyncio.to_thread(post, server, "admin_save_user",
                                        {"id": ALICE[0], "password": "set-by-admin"},
                                        owner_access)
        closed = await closed_by_server(ws)
        # The administrator's own session and token are not the user's: they stay.
        owner_kept = await asyncio.to_thread(accepted, server, owner_access)
        await owner_ws.close()
        return saved, closed, owner_kept, access, refresh

    saved, closed, owner_kept, access, refresh = run(go())
    assert saved == (200, {"message": "OK", "result": 200, "user_id": ALICE[0]}), saved
    assert closed and owner_kept
    assert ended(server, access, refresh)
    assert logs_on(server, "set-by-admin") and not logs_on(server, ALICE[3])
