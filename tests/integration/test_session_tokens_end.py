"""Without a signing key, against the real server: a logon hands out a session token, which opens
the administration routes and the media channel while a session holds it. A dropped connection
leaves its session stale for a while, holding the token; the end of the user's credential ends
that token at once all the same: his deletion, a change of his own password made from another
session of his, a new password an administrator sets him. The changer's own session goes on
with a fresh session token; the administrator's token is not touched."""
import asyncio
import json

import pytest

from test_settings_restart_tokens import request
from ws_client import body_of, password_logon, recv_until, run, token_logon

OWNER = (6001, "Olga Owner", "olga", "owner-password", 0x3F00001)
ADMIN = 0x200001
DELETED = (6002, "Dora Deleted", "dora", "dora-password", ADMIN)
CHANGER = (6003, "Cora Changer", "cora", "cora-password", ADMIN)
GIVEN = (6004, "Gina Given", "gina", "gina-password", ADMIN)
HOST = "127.0.0.1"
DROPPED = "dropped-device"  # the installation whose connection drops
OTHER = "other-device"      # another installation of the same user: it takes nothing over


@pytest.fixture
def server(seeded_server):
    srv = seeded_server(users=[(u[0], u[1], u[2], u[3], u[0], u[4])
                               for u in (OWNER, DELETED, CHANGER, GIVEN)])
    srv.secrets |= {"cora-new-password", "gina-new-password"}
    return srv


async def session_token(server, user, instance):
    ws, answer = await password_logon(server.port, user[2], user[3], HOST,
                                      control_instance_id=instance)
    assert answer["result"] == 1, answer
    token = answer["access_token"]
    assert len(token) == 64 and "." not in token, "a session token, not a signed one"
    server.secrets.add(token)
    return ws, token


def opens(server, token):
    """What the token opens: (admin_users, create_user, a media channel logon) as (status,
    status, result). A create_user with an empty body is refused as a bad request once the
    caller is let in, and with 401 when he is not."""
    listing = request(server, HOST, "GET", "admin_users", token=token)[0]
    create = request(server, HOST, "POST", "create_user", token=token, body={})[0]

    async def media():
        ws, answer = await token_logon(server.port, token, HOST, channel_type=1)
        await ws.close()
        return answer["result"]
    return listing, create, run(media(), 30)


def test_a_stale_sessions_token_ends_with_its_users_credential(server):
    async def go():
        held = {}
        for user in (DELETED, CHANGER, GIVEN):
            ws, token = await session_token(server, user, DROPPED)
            held[user[0]] = token
            await ws.close()  # dropped: the session turns stale, holding the token
        owner_ws, owner = await session_token(server, OWNER, DROPPED)
        changer_ws, _ = await session_token(server, CHANGER, OTHER)
        before = {i: await asyncio.to_thread(opens, server, t) for i, t in held.items()}

        def admin(route, body):
            return request(server, HOST, "POST", route, token=owner, body=body)[0]
        deleted = await asyncio.to_thread(admin, "admin_delete_user", {"id": DELETED[0]})
        given = await asyncio.to_thread(admin, "admin_save_user",
                                        {"id": GIVEN[0], "password": "gina-new-password"})
        await changer_ws.send(json.dumps({"user_update_request": {
            "action": 2, "password": "cora-new-password", "current_password": CHANGER[3]}}))
        changed = body_of((await recv_until(changer_ws, "user_update_response"))[-1])
        fresh = changed.get("access_token", "")
        if fresh:
            server.secrets.add(fresh)
        # Well within the stale sessions' grace period.
        after = {i: await asyncio.to_thread(opens, server, t) for i, t in held.items()}
        goes_on = await asyncio.to_thread(opens, server, fresh) if fresh else None
        owner_after = await asyncio.to_thread(opens, server, owner)
        for ws in (owner_ws, changer_ws):
            await ws.close()
        return before, (deleted, given, changed), after, fresh in held.values(), goes_on, \
            owner_after

    before, (deleted, given, changed), after, reused, goes_on, owner_after = run(go())
    assert all(v == (200, 400, 1) for v in before.values()), before
    assert (deleted, given, changed["result"]) == (200, 200, 1), changed
    for user_id, opened in after.items():
        assert opened == (401, 401, 2), (user_id, opened)
    # The changer goes on with her fresh token; the administrator's own is untouched.
    assert not reused and goes_on == (200, 400, 1), changed
    assert owner_after == (200, 400, 1)
