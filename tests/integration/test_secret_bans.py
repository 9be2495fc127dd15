"""Guessed secrets against the real server. On every route that checks a secret (the worker-node
token on "/can", in the hello and in the upgrade; a partner's client secret and service token;
the set-up secret; a password-reset link; access tokens on the HTTP API, on stored objects, in a
logon that names an unknown account and on a media channel), five refused secrets from one
address ban that address at that entry point: its next attempt is refused even with the right
secret, while another address presenting the right secret is served. What the server issued
itself (an expired token, a used reset link) or cannot blame on the caller counts nothing. Each
client binds a source address of its own in 127.0.0.0/8."""
import asyncio
import hashlib
import http.client
import itertools
import json
import sqlite3
import time

import jwt
import pytest
import websockets

from frontend_server import wait_for
from test_partner_rooms import ENABLED, JWT_SECRET, hashed
from ws_client import access_token, body_of, connect, logon, logon_answer

ATTACKER = "127.0.0.21"
BYSTANDER = "127.0.0.22"
FAILURES_TO_BAN = 5
CAN_TOKEN = "can-node-token-0123456789"
PARTNER_SECRET = "client-secret-of-the-partner"
RESET_TOKEN = "r" * 43
USED_RESET_TOKEN = "u" * 43
OWNER = (4001, "Olga Owner", "olga", "owner-password", 0x3F00001)
ALICE = (4002, "Alice", "alice", "wonderland", 0)
PARTNER = (4003, "LMS", "lms", "unused-password", 0)
GUESSES = itertools.count(1)


def guess(shape="{}"):
    """A new wrong secret each time, in the shape of the right one."""
    return shape.format(f"guess{next(GUESSES):04d}")


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


# --- clients bound to a source address --------------------------------------------------------

def request(server, source, method, path, token=None, body=None):
    """(status, JSON reply) of one plain HTTP request from the source address."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=20,
                                      source_address=(source, 0))
    headers = {}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    data = None
    if body is not None:
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        headers["Content-Type"] = "application/json"
    try:
        conn.request(method, path, body=data, headers=headers)
        reply = conn.getresponse()
        text = reply.read().decode("utf-8", "replace")
        try:
            doc = json.loads(text) if text else None
        except ValueError:
            doc = text
        return reply.status, doc
    finally:
        conn.close()


def logon_result(server, source, **fields):
    """The result of one logon frame on a connection of its own from source."""
    return run(logon_answer(server.port, source, **fields))["result"]


# --- one attempt per route: (server, source address, the right secret or a guess) -> outcome ---

def can_hello(server, source, right, bearer):
    """The worker node's first answer: "hello_ok" or the error's code."""
    token = CAN_TOKEN if right else guess(CAN_TOKEN[:-9] + "{}")

    async def go():
        headers = {"Authorization": f"Bearer {token}"} if bearer else {}
        async with connect(server.port, source, "/can", extra_headers=headers) as ws:
            hello = {"type": "hello", "node_id": f"node-{source}", "role": "recorder"}
            if not bearer:
                hello["token"] = token
            try:
                await ws.send(json.dumps(hello))
            except websockets.ConnectionClosed:
                pass  # refused at the upgrade already: its answer is waiting
            first = json.loads(await asyncio.wait_for(ws.recv(), 10))
            return first["code"] if first["type"] == "error" else first["type"]
    return run(go())


def partner_secret(server, source, right):
    status, _ = request(server, source, "POST", "/api/v1/integration/auth/token",
                        body={"service_account": "lms",
                              "client_secret": PARTNER_SECRET if right else guess()})
    return status


def partner_token(server, source, right):
    token = server.partner_token if right else guess("eyJ{0}.eyJ{0}.c2ln")
    return request(server, source, "GET", "/api/v1/integration/server_info", token=token)[0]


def setup_secret(server, source, right):
    secret = (server.data / "owner-setup.secret").read_text().strip() if right else \
        guess("{:0>64}")
    status, doc = request(server, source, "POST", "/api/v1.0/setup_owner",
                          body={"secret": secret, "login": "first-owner",
                                "password": "A-strong-password-1"})
    return status, doc["message"] if status != 200 else "OK"


def reset_link(server, source, right):
    token = RESET_TOKEN if right else guess("{:r>43}")
    return request(server, source, "POST", "/api/v1.0/password_reset/confirm",
                   body={"token": token, "password": "a-new-password"})[0]


def api_token(server, source, right):
    token = server.owner_token if right else guess("eyJ{0}.eyJ{0}.c2ln")
    return request(server, source, "GET", "/api/v1.0/admin_users", token=token)[0]


def storage_token(server, source, right):
    token = server.owner_token if right else guess("eyJ{0}.eyJ{0}.c2ln")
    return request(server, source, "POST", "/api/storage/blobs", token=token,
                   body=b"stored bytes")[0]


def unknown_account_logon(server, source, right):
    if right:
        return logon_result(server, source, login=ALICE[2], password=ALICE[3])
    return logon_result(server, source, access_token=guess("eyJ{0}.eyJ{0}.c2ln"),
                        login=guess("nobody-{}"))


def media_channel(server, source, right):
    token = access_token(server, ALICE, BYSTANDER) if right else guess("eyJ{0}.eyJ{0}.c2ln")

    async def go():
        # The command session the channel joins stays open from an address never banned.
        async with connect(server.port, BYSTANDER) as control:
            if right:
                answer = body_of((await logon(control, access_token=token))[-1])
                assert answer["result"] == 1, answer
            async with connect(server.port, source) as media:
                answer = body_of((await logon(media, access_token=token, channel_type=1))[-1])
                return answer["result"]
    return run(go())


class Row:
    """`wrong`: the answer to each guess, or the list of the answers to the five guesses."""
    def __init__(self, name, entry, attempt, wrong, banned, ok, fresh=False):
        self.name, self.entry, self.attempt = name, entry, attempt
        self.wrong = wrong if isinstance(wrong, list) else [wrong] * FAILURES_TO_BAN
        self.banned, self.ok, self.fresh = banned, ok, fresh


ROWS = [
    Row("worker-node token in the hello", "Mesh",
        lambda s, a, r: can_hello(s, a, r, False), "unauthorized", "banned", "hello_ok"),
    # The fifth wrong token bans the address at the upgrade, before that link's hello.
    Row("worker-node token in the upgrade", "Mesh",
        lambda s, a, r: can_hello(s, a, r, True),
        ["unauthorized"] * (FAILURES_TO_BAN - 1) + ["banned"], "banned", "hello_ok"),
    Row("partner client secret", "API", partner_secret, 401, 403, 200),
    Row("partner service token", "API", partner_token, 401, 403, 200),
    Row("set-up secret", "AdminPanel", setup_secret, (403, "Forbidden"),
        (403, "Address is banned"), (200, "OK"), fresh=True),
    Row("password-reset link", "AdminPanel", reset_link, 400, 403, 200),
    Row("access token on the HTTP API", "AdminPanel", api_token, 401, 403, 200),
    Row("access token on stored objects", "AdminPanel", storage_token, 401, 403, 200),
    Row("access token in a logon naming an unknown account", "ClientApplication",
        unknown_account_logon, 8, 7, 1),  # account not found, banned, success
    Row("access token of a media channel", "ClientApplication", media_channel, 2, 7, 1),
]


def make_server(make, fresh):
    settings = {"extra": ENABLED,
                "env": {"MV_JWT_SECRET": JWT_SECRET, "MV_CAN_SERVICE_TOKEN": CAN_TOKEN}}
    if fresh:
        return make(**settings)
    now = int(time.time())

    def seed(db):
        db.executemany("insert into password_reset_tokens (token_hash, client_id, email, "
                       "created_at, expires_at, used_at) values (?, ?, 'alice@example.org', ?, ?, ?)",
                       [(hashlib.sha256(RESET_TOKEN.encode()).hexdigest(), ALICE[0], now,
                         now + 3600, None),
                        (hashlib.sha256(USED_RESET_TOKEN.encode()).hexdigest(), ALICE[0],
                         now - 60, now + 3600, now - 30)])

    def partner_accounts(server):
        with sqlite3.connect(server.data / "integration.db") as idb:
            idb.executemany("insert into service_accounts (name, client_id, secret_hash, scopes, "
                            "enabled, created_at) values (?, ?, ?, '[\"integration:rooms\"]', ?, "
                            "?)", [("lms", PARTNER[0], hashed(PARTNER_SECRET), 1, now),
                                   ("lms-off", PARTNER[0], hashed(PARTNER_SECRET), 0, now)])
        idb.close()
    server = make(users=[(u[0], u[1], u[2], u[3], u[0], u[4]) for u in (OWNER, ALICE, PARTNER)],
                  seed=seed, prepare=partner_accounts, **settings)
    # The right secrets that are issued, not configured, taken from the bystander's address.
    server.owner_token = access_token(server, OWNER, BYSTANDER)
    status, doc = request(server, BYSTANDER, "POST", "/api/v1/integration/auth/token",
                          body={"service_account": "lms", "client_secret": PARTNER_SECRET})
    assert status == 200, doc
    server.partner_token = doc["access_token"]
    return server


@pytest.mark.parametrize("row", ROWS, ids=[r.name for r in ROWS])
def test_guessed_secrets_ban_the_address(seeded_server, row):
    server = make_server(seeded_server, row.fresh)
    try:
        wrong = [row.attempt(server, ATTACKER, False) for _ in range(FAILURES_TO_BAN)]
        assert wrong == row.wrong, wrong
        line = f"Fail2Ban::Banned: {ATTACKER}, interface: {row.entry}"
        assert wait_for(lambda: line in server.log, timeout=10), server.log
        # Banned: even the right secret is refused, before it is checked.
        assert row.attempt(server, ATTACKER, True) == row.banned
        # Another address with the right secret is served.
        assert row.attempt(server, BYSTANDER, True) == row.ok
        assert f"Fail2Ban::Banned: {BYSTANDER}" not in server.log
        with sqlite3.connect(server.data / "security.db") as db:
            bans = db.execute("select address, status from bans").fetchall()
        db.close()
        assert bans == [(ATTACKER, 1)], bans
    finally:
        code, _ = server.stop()
    assert code == 0


def expired_owner_token():
    """An access token this server signed for the owner, expired an hour ago."""
    now = int(time.time())
    return jwt.encode({"iss": "Meridvolta", "aud": "meridvolta", "typ": "access", "jti": "old-1",
                       "sub": OWNER[0], "login": OWNER[2], "grants": OWNER[4], "scope": ["api"],
                       "iat": now - 7200, "exp": now - 3600}, JWT_SECRET, algorithm="HS256")


# Refused, yet no guess: what the server itself once issued or keeps, presented again. A client
# that comes back with them (a browser with an old token, an old mail, a partner whose account
# was switched off) must not get its address banned.
ISSUED = [
    ("expired access token on the HTTP API", lambda s: request(
        s, ATTACKER, "GET", "/api/v1.0/admin_users", token=expired_owner_token())[0], 401),
    ("expired access token on stored objects", lambda s: request(
        s, ATTACKER, "POST", "/api/storage/blobs", token=expired_owner_token(),
        body=b"x")[0], 401),
    ("expired access token in a logon", lambda s: logon_result(
        s, ATTACKER, access_token=expired_owner_token()), 2),  # credentials error
    ("used password-reset link", lambda s: request(
        s, ATTACKER, "POST", "/api/v1.0/password_reset/confirm",
        body={"token": USED_RESET_TOKEN, "password": "a-new-password"})[0], 400),
    ("switched-off partner account with its secret", lambda s: request(
        s, ATTACKER, "POST", "/api/v1/integration/auth/token",
        body={"service_account": "lms-off", "client_secret": PARTNER_SECRET})[0], 401),
]


def test_secrets_the_server_issued_are_no_guesses(seeded_server):
    server = make_server(seeded_server, False)
    try:
        for name, attempt, refused in ISSUED:
            answers = [attempt(server) for _ in range(FAILURES_TO_BAN + 1)]
            assert answers == [refused] * (FAILURES_TO_BAN + 1), (name, answers)
        assert "Fail2Ban::Banned" not in server.log, server.log
        # Nothing was counted: the same address is served at both entry points.
        assert api_token(server, ATTACKER, True) == 200
        assert partner_secret(server, ATTACKER, True) == 200
    finally:
        code, _ = server.stop()
    assert code == 0
