"""Access tokens across restarts, against the real server: the in-place restart that a settings
save asks for, and a stop and start of the process on the same data folder. A signed token that
opened the administration routes before still opens them after; a session token (what a logon
hands out without a signing key) ends with its session, and presenting it again counts nothing
toward the address's ban, however many clients behind the address do so (also after the key they
were signed under was replaced), while a forged token of the same shape still counts. Each client
binds a source address of its own in 127.0.0.0/8, so that a ban of one shows as a refusal of that
address only."""
import asyncio
import http.client
import json
import sqlite3

import pytest

from frontend_server import wait_for
from ws_client import password_logon, token_logon

SECRET = "restart-token-secret-0123456789abcdef"
OWNER = (5001, "Olga Owner", "olga", "owner-password", 0x3F00001)
HOLDER = "127.0.0.31"
FORGER = "127.0.0.32"
FAILURES_TO_BAN = 5


def request(server, source, method, route, token=None, body=None):
    """(status, JSON reply) of one plain HTTP request to the API from the source address."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20,
                                      source_address=(source, 0))
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    data = None
    if body is not None:
        data = json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    try:
        conn.request(method, "/api/v1.0/" + route, body=data, headers=headers)
        reply = conn.getresponse()
        text = reply.read().decode("utf-8", "replace")
        return reply.status, (json.loads(text) if text else None)
    finally:
        conn.close()


def owner_token(server, source):
    async def go():
        ws, answer = await password_logon(server.port, OWNER[2], OWNER[3], source)
        await ws.close()
        return answer
    answer = asyncio.run(asyncio.wait_for(go(), 60))
    assert answer["result"] == 1, answer
    return answer["access_token"]


def restart_by_settings_save(server, token):
    status, doc = request(server, HOLDER, "GET", "admin_server_settings", token=token)
    assert status == 200, doc
    ready = server.ready_seen
    doc["company"] = "Renamed Company"
    doc["server_id"] = doc.get("server_id") or "server-1"
    assert request(server, HOLDER, "POST", "admin_save_server_settings", token=token,
                   body=doc) == (200, {"message": "OK", "result": 200})
    assert server.wait_restarted(ready) == ready + 1, server.log[-4000:]
    assert wait_for(lambda: _answers(server), timeout=30)


def _answers(server):
    try:
        return request(server, "127.0.0.1", "GET", "server_info")[0] == 200
    except OSError:
        return False


def token_logon_result(server, source, token, **extra):
    async def go():
        ws, answer = await token_logon(server.port, token, source, **extra)
        await ws.close()
        return answer["result"]
    return asyncio.run(asyncio.wait_for(go(), 60))


# How the signing key is given; without one, a logon hands out a session token.
KEYS = {"environment": {"env": {"MV_JWT_SECRET": SECRET}},
        "configuration file": {"extra": f"[Auth]\nJwtSecret = {SECRET}\n"},
        "none": {}}


@pytest.mark.parametrize("key", list(KEYS))
def test_a_token_of_before_a_settings_restart_counts_no_failure(seeded_server, key):
    signed = key != "none"
    server = seeded_server(users=[(OWNER[0], OWNER[1], OWNER[2], OWNER[3], OWNER[0], OWNER[4])],
                           **KEYS[key])
    token = owner_token(server, HOLDER)
    restart_by_settings_save(server, token)

    api = [request(server, HOLDER, "GET", "admin_server_settings", token=token)[0]
           for _ in range(FAILURES_TO_BAN)]
    logons = [token_logon_result(server, HOLDER, token) for _ in range(FAILURES_TO_BAN)]
    if signed:
        # The signing key is the same before and after: the token is as good as it was.
        assert (api, logons) == ([200] * FAILURES_TO_BAN, [1] * FAILURES_TO_BAN)
    else:
        # The session the token belonged to ended with the old core; its holder is told so
        # (401 on the API, credentials error on a logon).
        assert (api, logons) == ([401] * FAILURES_TO_BAN, [2] * FAILURES_TO_BAN)
    # Not one of those counted toward a ban: the address is served at both entry points.
    assert "Fail2Ban::Banned" not in server.log, server.log[-4000:]
    fresh = owner_token(server, HOLDER)
    status, doc = request(server, HOLDER, "GET", "admin_server_settings", token=fresh)
    assert status == 200, doc


def channel_logon_result(server, source, token):
    """The answer to a media channel's logon under the token."""
    return token_logon_result(server, source, token, channel_type=1)


def forged(token):
    """A token of the same length and alphabet that this server never issued."""
    last = token[-1]
    return token[:-1] + ("0" if last != "0" else "1")


CLIENTS = 5  # clients behind the one address, each holding a token of its own


def test_session_tokens_of_before_a_process_restart_count_no_failure(seeded_server):
    server = seeded_server(users=[(OWNER[0], OWNER[1], OWNER[2], OWNER[3], OWNER[0], OWNER[4])])
    held = [owner_token(server, HOLDER) for _ in range(CLIENTS)]
    assert len(set(held)) == CLIENTS and all(len(t.split(".")) == 1 for t in held), held
    server.secrets.update(held)
    code, _ = server.stop()
    assert code == 0, server.log[-4000:]
    server.start()

    # Every client comes back with its old token, on each entry point, twice over: each time
    # refused, as a token whose session has ended.
    answers = {"command channel": [], "media channel": [], "HTTP API": []}
    for token in held * 2:
        answers["command channel"].append(token_logon_result(server, HOLDER, token))
        answers["media channel"].append(channel_logon_result(server, HOLDER, token))
        answers["HTTP API"].append(
            request(server, HOLDER, "GET", "admin_server_settings", token=token)[0])
    assert answers == {"command channel": [2] * (2 * CLIENTS),
                       "media channel": [2] * (2 * CLIENTS),
                       "HTTP API": [401] * (2 * CLIENTS)}, answers
    # None of those counted: the address is served, by logon and on the API.
    fresh = owner_token(server, HOLDER)
    assert request(server, HOLDER, "GET", "admin_server_settings", token=fresh)[0] == 200
    assert "Fail2Ban::Banned" not in server.log, server.log[-4000:]

    # Clients coming back after an upgrade hold tokens of the earlier versions' form (32
    # lower-case digits): refused, as no session holds one any more, yet no guess either.
    earlier = [t[:32] for t in held]
    assert [token_logon_result(server, HOLDER, t) for t in earlier * 2] == [2] * (2 * CLIENTS)
    assert "Fail2Ban::Banned" not in server.log, server.log[-4000:]

    # A token of the same shape that this server never issued is a guess: five ban the address.
    guesses = [token_logon_result(server, FORGER, forged(t)) for t in held]
    assert guesses == [2] * FAILURES_TO_BAN, guesses
    assert token_logon_result(server, FORGER, fresh) == 7  # banned, whatever it presents
    owner_token(server, HOLDER)  # and the holders' address still logs on
    # The key the tokens are known by must not reach the log either (checked when it stops).
    with sqlite3.connect(server.main_db) as db:
        server.secrets.update(key for (key,) in db.execute("select value from server_keys"))
    db.close()


def replace_key_row(server):
    """An administrator removes the key row, as the server's own line advises for a row of
    another form: a new key is drawn at the next start."""
    with sqlite3.connect(server.main_db) as db:
        db.execute("delete from server_keys")
    db.close()


def restore_database_of_another_key(server):
    """main.db comes back from a copy that holds another key (taken before this one was drawn,
    or from another server): that key signs from now on."""
    with sqlite3.connect(server.main_db) as db:
        db.execute("update server_keys set value = ?", ("0123456789abcdef" * 4,))
    db.close()


REPLACEMENTS = {"key row removed": replace_key_row,
                "database restored with another key": restore_database_of_another_key}


@pytest.mark.parametrize("replacement", list(REPLACEMENTS))
def test_session_tokens_signed_under_a_replaced_key_count_no_failure(seeded_server, replacement):
    server = seeded_server(users=[(OWNER[0], OWNER[1], OWNER[2], OWNER[3], OWNER[0], OWNER[4])])
    held = [owner_token(server, HOLDER) for _ in range(CLIENTS)]
    server.secrets.update(held)
    code, _ = server.stop()
    assert code == 0, server.log[-4000:]
    with sqlite3.connect(server.main_db) as db:
        (before,) = db.execute("select value from server_keys").fetchone()
    db.close()
    server.secrets.add(before)
    REPLACEMENTS[replacement](server)
    server.start()

    # Every client behind the address comes back with the token it holds, twice over: refused,
    # as its session has ended, and no guess.
    assert [token_logon_result(server, HOLDER, t) for t in held * 2] == [2] * (2 * CLIENTS)
    assert [request(server, HOLDER, "GET", "admin_server_settings", token=t)[0]
            for t in held] == [401] * CLIENTS
    assert "Fail2Ban::Banned" not in server.log, server.log[-4000:]
    fresh = owner_token(server, HOLDER)
    assert request(server, HOLDER, "GET", "admin_server_settings", token=fresh)[0] == 200
    with sqlite3.connect(server.main_db) as db:
        (now,) = db.execute("select value from server_keys").fetchone()
    db.close()
    assert now != before
    server.secrets.add(now)
    # A guess still counts, under the new key and the old alike.
    guesses = [token_logon_result(server, FORGER, forged(t)) for t in held]
    assert guesses == [2] * FAILURES_TO_BAN, guesses
    assert token_logon_result(server, FORGER, fresh) == 7
    # The kept keys are for the server's account only.
    kept = server.data / "main.session-token-keys"
    assert kept.stat().st_mode & 0o777 == 0o600
    assert kept.read_text().split() == [now, before]
