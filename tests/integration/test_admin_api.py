"""The administration API against the real server over HTTPS, driven by curl: the version rule,
the access rule (no token, a token without administrator grants, a forged one), the access
policy, the token refresh and logout routes, bodies of the wrong shape, the same-origin rule for
cookie-authenticated changes, and a settings save after which the server rebuilds itself in
place and answers with the new value.

The owner is made the way the other logon tests make users: rows written into main.db while the
server is stopped, then a password logon over the WebSocket hands out the tokens."""
import asyncio
import http.client
import json
import sqlite3
import ssl
import subprocess
import threading

import pytest

from frontend_server import wait_for
from ws_client import password_logon, tokens

SECRET = "admin-api-secret-0123456789abcdef"
OWNER = (2001, "Olga Owner", "olga", "owner-password", 0x3F00001)
PLAIN = (2002, "Pavel Plain", "pavel", "plain-password", 0x1)
CAPABILITIES = ["admin.access", "admin.monitoring", "users.manage", "groups.manage",
                "groups.private.create", "groups.public.create", "conferences.manage",
                "conferences.create", "recordings.access", "ai.access", "audit.view",
                "chat.use", "conferences.join"]


@pytest.fixture
def server(seeded_server):
    return seeded_server(users=[(u[0], u[1], u[2], u[3], u[0], u[4]) for u in (OWNER, PLAIN)],
                         env={"MV_JWT_SECRET": SECRET})


def curl(server, method, route, token=None, body=None, headers=(), prefix="/api/v1.0/"):
    """(status, reply text) of one request over HTTPS, checked against the server's root CA."""
    args = ["curl", "-s", "-S", "--max-time", "20", "--cacert", server.root_ca,
            "-X", method, "-o", "-", "-w", "\n%{http_code}"]
    if token:
        args += ["-H", f"Authorization: Bearer {token}"]
    for h in headers:
        args += ["-H", h]
    if body is not None:
        args += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
    args.append(server.url(prefix + route, tls=True))
    data = body if isinstance(body, bytes) else (body or "").encode()
    r = subprocess.run(args, input=data, capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    text, _, code = r.stdout.decode("utf-8", "replace").rpartition("\n")
    return int(code), text


def curl_json(server, method, route, **kw):
    status, text = curl(server, method, route, **kw)
    return status, (json.loads(text) if text else None)


def test_version_and_access_rules(server):
    owner, _ = tokens(server, OWNER[2], OWNER[3])
    plain, _ = tokens(server, PLAIN[2], PLAIN[3])
    cases = [
        # (method, route, token, status, reply)
        ("GET", "server_info", None, 200, None),
        ("GET", "admin_server_settings", None, 401, {"code": 401, "message": "Unauthorized"}),
        ("GET", "admin_server_settings", plain, 403, {"code": 403, "message": "Forbidden"}),
        ("GET", "admin_server_settings", owner[:-3] + "AAA", 401,
         {"code": 401, "message": "Unauthorized"}),
        ("GET", "access_policy", plain, 403, {"code": 403, "message": "Forbidden"}),
        ("PUT", "admin_users", owner, 400, {"code": 400, "message": "Bad request"}),
        ("POST", "no_such_route", owner, 400, {"code": 400, "message": "Bad request"}),
    ]
    for method, route, token, status, reply in cases:
        got_status, got = curl_json(server, method, route, token=token,
                                    body="{}" if method != "GET" else None)
        assert got_status == status, (method, route, got)
        if reply is not None:
            assert got == reply, (method, route)

    status, text = curl(server, "GET", "server_info", prefix="/api/v2/")
    assert (status, text) == (501, '{"code":501,"message":"Version unsupported"}')
    status, _ = curl(server, "GET", "server_info", token=owner, prefix="/api/v1/")
    assert status == 200
    assert wait_for(lambda: "API bad request (method: 5, version: 1, query: 'v1.0/admin_users'"
                    in server.log), server.log

    # The public description for everyone, the full one for an administrator.
    _, public = curl_json(server, "GET", "server_info", token=plain)
    _, full = curl_json(server, "GET", "server_info", token=owner)
    assert "command_port" not in public and full["command_port"] == server.port, (public, full)


def test_access_policy_describes_the_logged_on_owner(server):
    async def go():
        ws, answer = await password_logon(server.port, OWNER[2], OWNER[3])
        try:
            # Asked while the owner's command channel is open, so the registry knows the token.
            return await asyncio.to_thread(curl_json, server, "GET", "access_policy",
                                           token=answer["access_token"])
        finally:
            await ws.close()
    status, doc = asyncio.run(asyncio.wait_for(go(), 60))
    assert status == 200, doc
    assert doc["current_user"] == {"grants": OWNER[4], "id": OWNER[0], "login": OWNER[2],
                                   "name": OWNER[1], "role": "owner"}
    assert [c["id"] for c in doc["capabilities"]] == CAPABILITIES
    assert sorted(doc["effective_capabilities"]) == sorted(CAPABILITIES)
    assert [r["id"] for r in doc["roles"]] == ["owner", "admin", "verified", "user"]
    assert [b["id"] for b in doc["grant_bits"] if b["enabled"]] == [
        "conferences.create", "platform.owner", "platform.admin", "ai.access",
        "recordings.access", "groups.private.create", "groups.public.create"]


def test_token_refresh_and_logout_over_https(server):
    access, refresh = tokens(server, PLAIN[2], PLAIN[3])
    status, doc = curl_json(server, "POST", "auth_refresh",
                            body=json.dumps({"refresh_token": refresh}))
    assert status == 200, doc
    assert doc["access_token"] and doc["refresh_token"] != refresh
    # The old refresh token was used up.
    status, _ = curl_json(server, "POST", "auth_refresh",
                          body=json.dumps({"refresh_token": refresh}))
    assert status == 401
    # A token that is not usable gets one answer whatever login comes with it: the refresh
    # route tells nobody which logins exist.
    answers = {login: curl_json(server, "POST", "auth_refresh",
                                body=json.dumps({"refresh_token": refresh, "login": login}))
               for login in (PLAIN[2], "nobody-by-this-login")}
    assert answers[PLAIN[2]] == answers["nobody-by-this-login"] == (
        401, {"message": "Unauthorized", "result": 401}), answers

    fresh = doc["access_token"]
    assert curl(server, "GET", "server_info", token=fresh)[0] == 200
    status, doc = curl_json(server, "POST", "auth_logout", token=fresh, body="{}")
    assert status == 200, doc
    # A revoked token no longer passes the access rule: an owner's would now be refused.
    owner, _ = tokens(server, OWNER[2], OWNER[3])
    assert curl(server, "GET", "admin_server_settings", token=owner)[0] == 200
    assert curl(server, "POST", "auth_logout", token=owner, body="{}")[0] == 200
    assert curl(server, "GET", "admin_server_settings", token=owner)[0] == 401


def test_token_refresh_through_the_cookie_slot(server):
    """A browser keeps its refresh token in an HttpOnly cookie of its slot: the refresh reads it
    from there and sets the next one, and a request from another site is refused."""
    _, refresh = tokens(server, PLAIN[2], PLAIN[3])
    slot = "slot_0123456789abcdef"
    cookie = f"mv_refresh_{slot}"
    body = json.dumps({"cookie_slot": slot})
    status, doc = curl_json(server, "POST", "auth_refresh", body=body,
                            headers=[f"Cookie: {cookie}={refresh}", "Origin: https://evil.example"])
    assert status == 403 and doc["message"] == "Forbidden origin", doc

    status, head, doc = curl_with_headers(server, "POST", "auth_refresh", body=body,
                                          headers=[f"Cookie: {cookie}={refresh}"])
    assert status == 200, doc
    assert doc["refresh_cookie"] is True and "refresh_token" not in doc and doc["access_token"]
    set_cookie = [h for h in head if h.lower().startswith("set-cookie:")]
    assert len(set_cookie) == 1 and f"{cookie}=" in set_cookie[0], head
    fresh = set_cookie[0].split(f"{cookie}=", 1)[1].split(";", 1)[0]
    assert fresh and fresh != refresh
    assert "HttpOnly" in set_cookie[0] and "Secure" in set_cookie[0]

    # The cookie's old token was used up; the new one works once.
    status, _, _ = curl_with_headers(server, "POST", "auth_refresh", body=body,
                                     headers=[f"Cookie: {cookie}={refresh}"])
    assert status == 401
    status, _, _ = curl_with_headers(server, "POST", "auth_refresh", body=body,
                                     headers=[f"Cookie: {cookie}={fresh}"])
    assert status == 200


def curl_with_headers(server, method, route, body, headers=()):
    """(status, header lines, reply document) of one POST over HTTPS."""
    args = ["curl", "-s", "-S", "--max-time", "20", "--cacert", server.root_ca, "-X", method,
            "-D", "-", "-o", "-", "-H", "Content-Type: application/json", "--data-binary", "@-"]
    for h in headers:
        args += ["-H", h]
    args.append(server.url("/api/v1.0/" + route, tls=True))
    r = subprocess.run(args, input=body.encode(), capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    head, _, text = r.stdout.decode("utf-8", "replace").partition("\r\n\r\n")
    lines = head.split("\r\n")
    return int(lines[0].split()[1]), lines[1:], (json.loads(text) if text else None)


def test_bodies_of_the_wrong_shape_get_400(server):
    owner, _ = tokens(server, OWNER[2], OWNER[3])
    cases = [
        ("admin_save_server_settings", b'{"company":5}',
         {"message": "Setting company has the wrong type", "result": 400}),
        ("admin_save_server_settings", b'{"company":"\xff"}',
         {"message": "Bad request", "result": 400}),
        ("admin_save_server_settings", b'[1,2]', {"message": "Bad request", "result": 400}),
        ("admin_save_server_settings", b'{' * 200, {"message": "Bad request", "result": 400}),
        ("auth_refresh", b'{"refresh_token":5}', None),
    ]
    for route, body, reply in cases:
        status, doc = curl_json(server, "POST", route, token=owner, body=body)
        assert status == 400, (route, body, doc)
        if reply is not None:
            assert doc == reply
    # Nothing was saved, so nothing restarts.
    assert server.ready_lines() == server.ready_seen
    assert "restart requested" not in server.log


def test_cookie_authenticated_changes_must_come_from_our_own_origin(server):
    owner, _ = tokens(server, OWNER[2], OWNER[3])
    cookie = f"Cookie: t={owner}"
    status, doc = curl_json(server, "POST", "admin_save_server_settings", body='{"company":5}',
                            headers=[cookie, "Origin: https://evil.example"])
    assert status == 403 and doc["message"] == "Forbidden origin", doc
    # From the server's own origin the cookie counts as the token.
    status, doc = curl_json(server, "POST", "admin_save_server_settings", body='{"company":5}',
                            headers=[cookie, f"Origin: https://127.0.0.1:{server.port}"])
    assert status == 400 and doc["message"] == "Setting company has the wrong type", doc
    # Reading needs no origin check.
    status, _ = curl(server, "GET", "admin_server_settings",
                     headers=[cookie, "Origin: https://evil.example"])
    assert status == 200


def test_saved_settings_take_effect_through_a_restart_in_place(server):
    owner, _ = tokens(server, OWNER[2], OWNER[3])
    status, settings = curl_json(server, "GET", "admin_server_settings", token=owner)
    assert status == 200, settings
    pid = server.proc.pid
    ready = server.ready_seen
    settings["company"] = "Renamed Company"
    settings["server_id"] = settings.get("server_id") or "server-1"
    status, reply = curl_json(server, "POST", "admin_save_server_settings", token=owner,
                              body=json.dumps(settings))
    assert (status, reply) == (200, {"message": "OK", "result": 200})

    assert server.wait_restarted(ready) == ready + 1, server.log
    assert server.proc.poll() is None and server.proc.pid == pid
    assert "Server settings saved; restart requested" in server.log

    def answers():
        try:
            return curl_json(server, "GET", "server_info")
        except AssertionError:
            return None, None
    assert wait_for(lambda: answers()[0] == 200, timeout=30)
    _, info = curl_json(server, "GET", "server_info")
    assert info["company"] == "Renamed Company", info
    # The signed token of before still opens the administrative routes of the new core.
    status, again = curl_json(server, "GET", "admin_server_settings", token=owner)
    assert status == 200 and again["company"] == "Renamed Company"
    with sqlite3.connect(server.main_db) as db:
        row = db.execute("select value from enterprise where key = 'name'").fetchone()
    db.close()
    assert row == ("Renamed Company",)


def test_two_owners_demoting_each_other_at_once_leave_one_owner(server):
    """Each of two owners takes the other's owner rights at the same moment, many times over;
    whatever the interleaving, one of them keeps the rights."""
    owner, _ = tokens(server, OWNER[2], OWNER[3])
    status, made = curl_json(server, "POST", "admin_save_user", token=owner, body=json.dumps(
        {"name": "Second Owner", "login": "second", "password": "Second-owner-1",
         "grants": OWNER[4]}))
    assert status == 200, made
    ids = (OWNER[0], made["user_id"])
    logins = {ids[0]: OWNER[2], ids[1]: "second"}
    passwords = {ids[0]: OWNER[3], ids[1]: "Second-owner-1"}
    context = ssl.create_default_context(cafile=server.root_ca)

    def connect():
        link = http.client.HTTPSConnection("127.0.0.1", server.port, context=context, timeout=20)
        link.connect()
        return link

    def save(link, caller, body):
        link.request("POST", "/api/v1.0/admin_save_user", body=json.dumps(body),
                     headers={"Authorization": f"Bearer {keys[caller]}",
                              "Content-Type": "application/json"})
        reply = link.getresponse()
        return reply.status, json.loads(reply.read() or b"null")

    def owners():
        with sqlite3.connect(server.main_db) as db:
            found = db.execute("select id from clients where deleted is null and "
                               "grants & 1048576 order by id").fetchall()
        db.close()
        return [row[0] for row in found]

    for round_ in range(40):
        # A password set ends its user's tokens: each round logs both owners on afresh.
        keys = {i: tokens(server, logins[i], passwords[i])[0] for i in ids}
        # Fresh connections, their handshakes done before the two requests leave together.
        links = {i: connect() for i in ids}
        start = threading.Barrier(2)
        answers = {}

        def demote(caller, target):
            # Each demotion also sets the target's own password again: hashing it keeps each
            # request between the route's check and its write long enough for the other one
            # to pass its check too.
            start.wait()
            answers[caller] = save(links[caller], caller,
                                   {"id": target, "grants": 1, "password": passwords[target]})
        threads = [threading.Thread(target=demote, args=(ids[0], ids[1])),
                   threading.Thread(target=demote, args=(ids[1], ids[0]))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        left = owners()
        assert len(left) == 1, (round_, answers, left)
        statuses = sorted(a[0] for a in answers.values())
        # The later one is refused: as no owner any more, or, once the earlier one has set its
        # caller's password, for a token that has ended.
        assert statuses[0] == 200 and statuses[1] in (401, 403, 409), (round_, answers)
        other = ids[1] if left[0] == ids[0] else ids[0]
        assert save(links[left[0]], left[0], {"id": other, "grants": OWNER[4]})[0] == 200
        assert owners() == sorted(ids)
        for link in links.values():
            link.close()
