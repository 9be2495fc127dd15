"""Invitations and password recovery by mail against the real server and an aiosmtpd relay on
loopback: the Russian texts of both mails with each value escaped once for the HTML part, the
links into this server, the hourly limits (429), a reset token of 43 URL-safe characters of
which only the SHA-256 is stored, and a confirmed reset that ends the user's access tokens,
refresh tokens and open sessions. Addresses holding an apostrophe or "&" are found, and
the answers never tell whether an address is registered."""
import asyncio
import email
import email.policy
import hashlib
import json
import re
import sqlite3

import pytest
import websockets

from frontend_server import wait_for
from test_admin_api import OWNER, SECRET, curl_json
from ws_client import body_of, password_logon, recv_until, tokens
from test_mail import mail_env, start_relay

BASE = "https://meet.example.org"
# Alice's name and address are given through the directory (which keeps them escaped).
ALICE = (3101, "Alice", "alice", "alice-password", 0, None)
BOB = (3102, "", "bob", "bob-password", 0, "bob@example.org")
ALICE_NAME = "Алиса <A>"
ALICE_MAIL = "o'hara&co@example.org"
NEUTRAL = {"message": "Если адрес зарегистрирован, письмо для восстановления будет отправлено",
           "ok": True}
IGNORE = "Если вы не ожидали это письмо, просто проигнорируйте его."


@pytest.fixture
def relay():
    controller, inbox, port = start_relay("none")
    yield inbox, port
    controller.stop()


@pytest.fixture
def server(seeded_server, relay):
    _, port = relay
    env = mail_env(port, "none", verify=False, username="", password="",
                   MV_SERVER_URL=BASE + "/", MV_JWT_SECRET=SECRET)

    def addresses(db):
        for u in (ALICE, BOB):
            db.execute("update clients set email = ? where id = ?", (u[5], u[0]))
    srv = seeded_server(users=[(u[0], u[1], u[2], u[3], u[0], u[4]) for u in (OWNER, ALICE, BOB)],
                        seed=addresses, env=env)
    owner = tokens(srv, OWNER[2], OWNER[3])[0]
    saved = post(srv, "admin_save_user", {"id": ALICE[0], "name": ALICE_NAME,
                                          "email": "O'Hara&Co@example.org"}, owner)
    assert saved[0] == 200, saved
    return srv


def rows(server, sql, *args):
    with sqlite3.connect(server.main_db) as db:
        found = db.execute(sql, args).fetchall()
    db.close()
    return found


def post(server, route, body, token=None):
    text = body if isinstance(body, str) else json.dumps(body)
    return curl_json(server, "POST", route, token=token, body=text)


def received(inbox, n):
    """The n-th message the relay accepted (from 1), parsed."""
    assert wait_for(lambda: len(inbox.messages) >= n, timeout=20), len(inbox.messages)
    envelope = inbox.messages[n - 1]
    msg = email.message_from_bytes(envelope.original_content, policy=email.policy.default)
    text, html = [p.get_content() for p in msg.iter_parts()]
    return envelope.rcpt_tos, msg["Subject"], text, html


def test_invitation_arrives_and_is_limited(server, relay):
    inbox, _ = relay
    owner = tokens(server, OWNER[2], OWNER[3])[0]
    link = BASE + "/join?c=1&x='y'"
    body = {"email": "  Guest@Example.ORG ", "link": link, "title": "План <Q3>"}
    assert post(server, "mail/invite", body, owner) == (
        200, {"message": "Email queued", "ok": True})
    to, subject, text, html = received(inbox, 1)
    assert to == ["guest@example.org"] and subject == "Приглашение на совещание Meridvolta"
    assert text == f"Olga Owner приглашает вас на совещание «План <Q3>».\n\n{link}\n\n{IGNORE}"
    assert "<strong>Olga Owner</strong> приглашает вас на совещание:" in html
    assert "<strong>План &lt;Q3&gt;</strong>" in html
    assert 'href="https://meet.example.org/join?c=1&amp;x=&#39;y&#39;"' in html

    platform = {"email": "p@example.org", "link": BASE, "kind": "platform"}
    assert post(server, "mail/invite", platform, owner)[0] == 200
    _, subject, text, html = received(inbox, 2)
    assert subject == "Приглашение в Meridvolta"
    assert text == f"Olga Owner приглашает вас в «Meridvolta».\n\n{BASE}\n\n{IGNORE}"
    assert "приглашает вас в Meridvolta:</p>" in html

    refusals = [
        (None, body, 401, "Unauthorized"),
        (owner, "[1]", 400, "Bad request"),
        (owner, dict(body, link=BASE + "evil.org"), 400, "Invalid email invitation"),
        (owner, dict(body, link=""), 400, "Invalid email invitation"),
        (owner, dict(body, title="я" * 101), 400, "Invalid email invitation"),
        (owner, dict(body, kind="webinar"), 400, "Invalid email invitation"),
        (owner, dict(body, email="guest@example"), 400, "Invalid email invitation"),
    ]
    for token, b, status, message in refusals:
        assert post(server, "mail/invite", b, token) == (
            status, {"message": message, "result": status}), (b, status)
    assert post(server, "mail/invite", dict(body, title="t" * 200), owner)[0] == 200

    # Five an hour to one address (two sent above), then 429; other addresses still pass.
    for _ in range(3):
        assert post(server, "mail/invite", body, owner)[0] == 200
    assert post(server, "mail/invite", body, owner) == (
        429, {"message": "Email invitation limit exceeded", "result": 429})
    assert post(server, "mail/invite", dict(body, email="other@example.org"), owner)[0] == 200
    digest = hashlib.sha256(b"guest@example.org").hexdigest()
    assert rows(server, "select count(*) from mail_delivery_log where sender_id = ? and "
                        "recipient_hash = ? and purpose = 'invite'", OWNER[0], digest) == [(5,)]
    assert received(inbox, 7)[0] == ["other@example.org"]

    # Thirty an hour per sender, whatever the addresses.
    for n in range(30 - 7):
        assert post(server, "mail/invite", dict(body, email=f"g{n}@example.org"), owner)[0] == 200
    assert post(server, "mail/invite", dict(body, email="late@example.org"), owner) == (
        429, {"message": "Email invitation limit exceeded", "result": 429})
    assert rows(server, "select count(*) from mail_delivery_log where sender_id = ?",
                OWNER[0]) == [(30,)]


def reset_link(html_or_text):
    found = re.search(r"https://meet\.example\.org/login\?reset_token=([A-Za-z0-9_-]+)",
                      html_or_text)
    assert found, html_or_text
    return found.group(1)


def accepted(server, token):
    """Whether the API takes the access token: a review with an empty body answers 400 for a
    valid token and 401 for any other."""
    status, _ = post(server, "conference_review", "", token)
    assert status in (400, 401)
    return status == 400


def test_reset_mail_token_and_the_end_of_old_credentials(server, relay):
    inbox, _ = relay

    async def go():
        ws, answer = await password_logon(server.port, ALICE[2], ALICE[3])
        assert answer["result"] == 1, answer
        access, refresh = answer["access_token"], answer["refresh_token"]
        assert await asyncio.to_thread(accepted, server, access)
        # An unknown address answers the same, and no mail goes out for it.
        assert await asyncio.to_thread(post, server, "password_reset/request",
                                       {"email": "nobody@example.org"}) == (200, NEUTRAL)
        assert await asyncio.to_thread(post, server, "password_reset/request",
                                       {"email": " O'Hara&Co@Example.org "}) == (200, NEUTRAL)
        to, subject, text, html = await asyncio.to_thread(received, inbox, 1)
        token = reset_link(text)
        confirm = await asyncio.to_thread(post, server, "password_reset/confirm",
                                          {"token": token, "password": " new secret "})
        # The open session is closed by the server.
        closed = False
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 15)
        except websockets.ConnectionClosed:
            closed = True
        return access, refresh, to, subject, text, html, token, confirm, closed
    access, refresh, to, subject, text, html, token, confirm, closed = asyncio.run(
        asyncio.wait_for(go(), 90))
    server.secrets |= {access, refresh, token, " new secret "}  # never in its log

    assert to == [ALICE_MAIL] and subject == "Восстановление доступа Meridvolta"
    assert len(token) == 43 and re.fullmatch(r"[A-Za-z0-9_-]{43}", token)
    link = f"{BASE}/login?reset_token={token}"
    assert text == (f"Здравствуйте, {ALICE_NAME}!\n\nДля установки нового пароля Meridvolta откройте "
                    f"ссылку:\n{link}\n\nСсылка действует 30 минут и может быть использована "
                    "один раз. Если вы не запрашивали восстановление, проигнорируйте письмо.")
    assert "<p>Здравствуйте, Алиса &lt;A&gt;!</p>" in html and f'<a href="{link}"' in html
    stored = rows(server, "select token_hash, client_id, email, expires_at - created_at, used_at "
                          "from password_reset_tokens")
    assert stored == [(hashlib.sha256(token.encode()).hexdigest(), ALICE[0], ALICE_MAIL, 1800,
                       stored[0][4])]
    assert token not in server.log

    assert confirm == (200, {"message": "Password updated", "ok": True})
    assert closed
    assert not accepted(server, access)
    assert rows(server, "select count(*) from refresh_tokens where client_id = ?",
                ALICE[0]) == [(0,)]
    assert post(server, "auth_refresh", {"refresh_token": refresh})[0] == 401
    assert post(server, "password_reset/confirm", {"token": token, "password": "another-one"}) == (
        400, {"message": "Invalid or expired reset link", "result": 400})

    async def relog(password):
        ws, answer = await password_logon(server.port, ALICE[2], password)
        await ws.close()
        return answer["result"]
    assert asyncio.run(relog(" new secret ")) == 1
    assert asyncio.run(relog(ALICE[3])) != 1
    assert len(inbox.messages) == 1


def test_reset_refusals_and_limits(server, relay):
    inbox, _ = relay
    bad = {"message": "Invalid or expired reset link", "result": 400}
    cases = [
        ("not json", "{", 400, {"message": "Bad request", "result": 400}),
        ("short token", {"token": "t" * 31, "password": "password1"}, 400, bad),
        ("short password", {"token": "t" * 43, "password": "1234567"}, 400, bad),
        ("long password", {"token": "t" * 43, "password": "p" * 129}, 400, bad),
        ("unknown token", {"token": "t" * 43, "password": "password1"}, 400, bad),
    ]
    for name, body, status, reply in cases:
        assert post(server, "password_reset/confirm", body) == (status, reply), name
    assert post(server, "password_reset/request", {"email": "no-at-sign"}) == (
        400, {"message": "Invalid email", "result": 400})

    # A newer link replaces the older one; a user deleted meanwhile cannot use his.
    for _ in range(2):
        assert post(server, "password_reset/request", {"email": BOB[5]}) == (200, NEUTRAL)
    first = reset_link(received(inbox, 1)[2])
    _, _, text, _ = received(inbox, 2)
    assert text.startswith("Здравствуйте!\n\n")
    second = reset_link(text)
    assert post(server, "password_reset/confirm", {"token": first, "password": "password1"}) == (
        400, bad)
    with sqlite3.connect(server.main_db) as db:
        db.execute("update clients set deleted = 1 where id = ?", (BOB[0],))
    db.close()
    assert post(server, "password_reset/confirm", {"token": second, "password": "password1"}) == (
        400, bad)

    # Three requests an hour for one address: the fourth is refused, known address or not.
    assert post(server, "password_reset/request", {"email": BOB[5]}) == (200, NEUTRAL)
    for address in (BOB[5], "BOB@example.org"):
        assert post(server, "password_reset/request", {"email": address}) == (
            429, {"message": "Password recovery limit exceeded", "result": 429})
    assert post(server, "password_reset/request", {"email": "x@example.org"}) == (200, NEUTRAL)
    assert rows(server, "select count(*) from mail_delivery_log where purpose = "
                        "'password_reset'") == [(4,)]


async def change_own_password(server, user, new_password):
    ws, answer = await password_logon(server.port, user[2], user[3])
    assert answer["result"] == 1, answer
    server.secrets |= {answer["access_token"], answer["refresh_token"]}
    await ws.send(json.dumps({"user_update_request": {
        "action": 2, "password": new_password, "current_password": user[3]}}))
    changed = body_of((await recv_until(ws, "user_update_response"))[-1])
    server.secrets |= {changed.get("access_token"), changed.get("refresh_token")} - {None}
    await ws.close()
    return changed["result"]


def test_a_link_mailed_before_another_new_password_is_refused_after_it(server, relay):
    """A password set by an administrator or changed by the user herself uses up the reset
    links mailed before it: such a link cannot replace the new password."""
    inbox, _ = relay
    owner = tokens(server, OWNER[2], OWNER[3])[0]
    server.secrets |= {owner, "set-by-admin", "changed-by-her", "from-old-link"}

    def by_admin(user, password):
        saved = post(server, "admin_save_user", {"id": user[0], "password": password}, owner)
        return saved[0] == 200 and saved[1].get("result") == 200

    def by_herself(user, password):
        return asyncio.run(asyncio.wait_for(change_own_password(server, user, password), 60)) == 1

    async def result_of_logon(user, password):
        ws, answer = await password_logon(server.port, user[2], password)
        await ws.close()
        return answer["result"]

    cases = [("administrator", ALICE, ALICE_MAIL, by_admin, "set-by-admin"),
             ("herself", BOB, BOB[5], by_herself, "changed-by-her")]
    for n, (name, user, address, change, password) in enumerate(cases, start=1):
        assert post(server, "password_reset/request", {"email": address}) == (200, NEUTRAL), name
        link = reset_link(received(inbox, n)[2])
        server.secrets.add(link)
        assert change(user, password), name
        assert post(server, "password_reset/confirm",
                    {"token": link, "password": "from-old-link"}) == (
            400, {"message": "Invalid or expired reset link", "result": 400}), name
        assert asyncio.run(result_of_logon(user, password)) == 1, name
        assert asyncio.run(result_of_logon(user, "from-old-link")) != 1, name


def test_the_answers_never_tell_a_registered_address_from_another(server):
    """Addresses holding an apostrophe, "&" or a double quote are stored escaped. Asked for in
    the plain and in the escaped spelling, a registered one gets exactly the answers of an
    unregistered one of the same shape, and only the plain spelling reaches its account."""
    owner = tokens(server, OWNER[2], OWNER[3])[0]
    # (address, registered, its escaped spelling)
    table = [
        ("o'neil@example.org", True, "o&apos;neil@example.org"),
        ("o'brian@example.org", False, "o&apos;brian@example.org"),
        ("tom&jerry@example.org", True, "tom&amp;jerry@example.org"),
        ("tom&huck@example.org", False, "tom&amp;huck@example.org"),
        ('"j.doe"@example.org', True, "&quot;j.doe&quot;@example.org"),
        ('"j.roe"@example.org', False, "&quot;j.roe&quot;@example.org"),
    ]
    ids = {}
    for n, (address, registered, escaped) in enumerate(table):
        if registered:
            status, doc = post(server, "admin_save_user", {
                "name": f"Mail {n}", "login": f"mail{n}", "password": "Mail-pass-123",
                "grants": 1, "email": address}, owner)
            assert status == 200, doc
            ids[address] = doc["user_id"]
            assert rows(server, "select email from clients where id = ?", doc["user_id"]) == [
                (escaped,)]

    limited = (429, {"message": "Password recovery limit exceeded", "result": 429})
    expected = [(200, NEUTRAL)] * 3 + [limited] + [(200, NEUTRAL)] * 3 + [limited]
    for address, registered, escaped in table:
        answers = [post(server, "password_reset/request", {"email": spelling})
                   for spelling in [address] * 4 + [escaped] * 4]
        assert answers == expected, (address, registered, answers)
    for address, user in ids.items():
        assert rows(server, "select count(*), min(email) from password_reset_tokens where "
                            "client_id = ?", user) == [(3, address)]
    assert rows(server, "select count(*) from password_reset_tokens") == [(9,)]
