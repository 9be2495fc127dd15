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
# Users whose logons race a change of their password, one a round.
RACED = [(3210 + n, f"Raced {n}", f"raced-{n}", f"raced-{n}-password", 0) for n in range(3)]


@pytest.fixture
def server(seeded_server):
    srv = seeded_server(users=[(u[0], u[1], u[2], u[3], u[0], u[4])
                               for u in [OWNER, ALICE] + RACED],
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


def change_own_password(ws, new_password, current=ALICE[3]):
    return ws.send(json.dumps({"user_update_request": {
        "action": 2, "password": new_password, "current_password": current}}))


def test_a_session_logged_on_with_her_token_ends_with_her_password_change(server):
    """A thief logs on the command channel with Alice's access token and opens a media channel
    under it. Her change of password ends his session and his channel, though they hold the very
    token her own session held; her session and the media channel she opened before he came
    go on."""
    async def go():
        keeper, access, _ = await logged_on(server)
        keeper_media, answer = await token_logon(server.port, access, channel_type=1)
        assert answer["result"] == 1, answer
        thief, answer = await token_logon(server.port, access, host="127.0.0.2")
        assert answer["result"] == 1 and answer["access_token"] == access, answer
        thief_media, answer = await token_logon(server.port, access, host="127.0.0.2",
                                                channel_type=1)
        assert answer["result"] == 1, answer
        await change_own_password(keeper, "fresh-password")
        changed = body_of((await recv_until(keeper, "user_update_response"))[-1])
        server.secrets |= {t for t in (changed.get("access_token"), changed.get("refresh_token"))
                           if t}
        thief_closed = await closed_by_server(thief)
        thief_media_closed = await closed_by_server(thief_media)
        # One scan ends them all: what is still open once his are closed stays.
        keeper_media_kept = not await closed_by_server(keeper_media, timeout=2)
        await keeper.send(json.dumps({"user_update_request": {"action": 2, "name": "Alicia"}}))
        again = body_of((await recv_until(keeper, "user_update_response"))[-1])
        for ws in (keeper, keeper_media):
            await ws.close()
        return changed, thief_closed, thief_media_closed, keeper_media_kept, again

    changed, thief_closed, thief_media_closed, keeper_media_kept, again = run(go())
    assert changed["result"] == 1, changed
    assert thief_closed, "the session logged on with her token outlived her password change"
    assert thief_media_closed, "a channel opened under the shared token outlived the change"
    assert keeper_media_kept, "the changer's own media channel was closed"
    assert again["result"] == 1, again


# Password logons run back to back, each from an address of its own, while an administrator
# sets their user a new password; so for a few users in turn. Whichever of them answered 1,
# before the change or racing it, keeps no session and no token.
RACERS = 9


def test_logons_racing_a_password_change_keep_no_session_and_no_token(server):
    async def race(round_, user, owner_access):
        stop = asyncio.Event()
        succeeded = []  # (socket, connect_response body) of each logon answered 1

        async def racer(i):
            # Addresses of the round's own: the logons refused after the change count toward
            # no later round's ban.
            host = f"127.0.{round_ + 1}.{i + 1}"
            while not stop.is_set():
                try:
                    ws, answer = await password_logon(server.port, user[2], user[3], host)
                except websockets.ConnectionClosed:
                    # Registered just before the change, the session was ended by it before
                    # its answer went out: nothing was handed out.
                    continue
                if answer["result"] == 1:
                    server.secrets |= {answer["access_token"], answer["refresh_token"]}
                    succeeded.append((ws, answer))
                else:
                    await ws.close()
        racers = [asyncio.ensure_future(racer(i)) for i in range(RACERS)]
        await asyncio.sleep(1.0)
        saved = await asyncio.to_thread(post, server, "admin_save_user",
                                        {"id": user[0], "password": "set-by-admin"},
                                        owner_access)
        stop.set()
        await asyncio.gather(*racers)  # the logons under way finish
        assert saved[0] == 200, saved
        return succeeded

    async def go():
        owner_ws, owner_answer = await password_logon(server.port, OWNER[2], OWNER[3])
        owner_access = owner_answer["access_token"]
        server.secrets |= {owner_access, owner_answer["refresh_token"]}
        succeeded = []
        for round_, user in enumerate(RACED):
            succeeded += await race(round_, user, owner_access)
        closed = await asyncio.gather(*(closed_by_server(ws) for ws, _ in succeeded))
        await owner_ws.close()
        return succeeded, closed

    succeeded, closed = run(go(), timeout=180)
    assert succeeded, "no logon with the old password got through before a change"
    kept = [(a["id"], a["connection_id"]) for (_, a), c in zip(succeeded, closed) if not c]
    assert not kept, f"{len(kept)} of {len(succeeded)} sessions outlived the changes: {kept}"
    for _, answer in succeeded:
        assert not accepted(server, answer["access_token"])
        assert post(server, "auth_refresh", {"refresh_token": answer["refresh_token"]})[0] == 401
