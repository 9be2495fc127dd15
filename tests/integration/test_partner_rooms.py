"""Partner rooms against the real server over HTTPS with curl: the partner API is absent while
the integration is off; a provisioned partner account exchanges its secret for a Bearer service
token; rooms are created idempotently, read, renamed, cancelled and closed, each partner only
ever reaching its own; the teacher link makes its holder a moderator at join and the student
link resolves without a logon; conference edits made elsewhere survive a rename and a cancel; a
room whose row cannot be written leaves no conference behind; two partners use one external id
each for a room of their own, and a room stored before rooms were keyed per partner stays
theirs; webhook addresses on private networks are refused when the subscription is saved."""
import asyncio
import base64
import hashlib
import hmac
import json
import re
import sqlite3
import subprocess
import time

import pytest

from frontend_server import Server
from ws_client import body_of, connect, logon, name_of, recv_until, send

JWT_SECRET = "partner-api-signing-secret-0123456789"
PUBLIC = "https://meet.example.test"
ENABLED = f"[Integration]\nEnabled = 1\nPublicUrl = {PUBLIC}/\n"
PARTNER_A = (3001, "LMS A", "lms-a", "unused-password-a", 0)
PARTNER_B = (3002, "LMS B", "lms-b", "unused-password-b", 0)
TEACHER = (3003, "Tess Teacher", "tess", "teacher-password", 0)
STUDENT = (3004, "Stan Student", "stan", "student-password", 0)
SECRET_A = "client-secret-of-a"
SECRET_B = "client-secret-of-b"
MODERATOR = 0x1000
DEACTIVATED = 0x100000
TOKEN_FORM = re.compile(r"^[A-Za-z0-9_-]{32}$")


def hashed(secret):
    digest = hmac.new(JWT_SECRET.encode(), secret.encode(), hashlib.sha256).digest()
    return "hmac-sha256:" + base64.urlsafe_b64encode(digest).decode().rstrip("=")


# The partners' users and the people of their rooms.
USERS = [(u[0], u[1], u[2], u[3], u[0], u[4]) for u in (PARTNER_A, PARTNER_B, TEACHER, STUDENT)]


def partner_accounts(server):
    """The partners' service accounts, written into the stopped server's integration.db."""
    now = int(time.time())
    with sqlite3.connect(server.data / "integration.db") as idb:
        rows = [("lms-a", PARTNER_A[0], hashed(SECRET_A), '["integration:rooms"]', 1, None),
                ("lms-b", PARTNER_B[0], hashed(SECRET_B), '["integration:rooms"]', 1, None),
                # A secret kept in the clear is never honoured.
                ("lms-plain", PARTNER_A[0], "plain:" + SECRET_A, '["integration:rooms"]', 1,
                 None),
                ("lms-off", PARTNER_A[0], hashed(SECRET_A), '["integration:rooms"]', 0, None),
                ("lms-old", PARTNER_A[0], hashed(SECRET_A), '["integration:rooms"]', 1,
                 now - 1)]
        idb.executemany("insert into service_accounts (name, client_id, secret_hash, scopes, "
                        "enabled, created_at, expires_at) values (?, ?, ?, ?, ?, ?, ?)",
                        [(r[0], r[1], r[2], r[3], r[4], now, r[5]) for r in rows])
    idb.close()


def partner_server(seeded_server):
    """A started server with the integration on and the partners' accounts provisioned."""
    srv = seeded_server(users=USERS, prepare=partner_accounts, extra=ENABLED,
                        env={"MV_JWT_SECRET": JWT_SECRET})
    srv.secrets |= {SECRET_A, SECRET_B}  # its log must never show them
    return srv


@pytest.fixture
def server(seeded_server):
    return partner_server(seeded_server)


def curl(server, method, route, token=None, body=None):
    """(status, JSON reply) of one request to the partner API over HTTPS."""
    args = ["curl", "-s", "-S", "--max-time", "20", "--cacert", server.root_ca,
            "-X", method, "-o", "-", "-w", "\n%{http_code}"]
    if token:
        args += ["-H", f"Authorization: Bearer {token}"]
    if body is not None:
        args += ["-H", "Content-Type: application/json", "--data-binary", "@-"]
    args.append(server.url("/api/v1/integration/" + route, tls=True))
    data = body if isinstance(body, (bytes, str)) else json.dumps(body or {})
    r = subprocess.run(args, input=data.encode() if isinstance(data, str) else data,
                       capture_output=True, timeout=30)
    assert r.returncode == 0, r.stderr
    text, _, code = r.stdout.decode("utf-8", "replace").rpartition("\n")
    return int(code), (json.loads(text) if text else None)


def service_token(server, account, secret):
    status, doc = curl(server, "POST", "auth/token",
                       body={"service_account": account, "client_secret": secret})
    assert status == 200, doc
    return doc["access_token"]


def conference(server, tag):
    with sqlite3.connect(server.main_db) as db:
        row = db.execute("select id, name, descr, founder_id, grants, deleted from conferences "
                         "where tag = ?", (tag,)).fetchone()
    db.close()
    return row


async def join(port, user, tag, join_token):
    """Logs user on, asks to join tag with the token; returns (answer, own grants or None)."""
    async with connect(port) as ws:
        frames = await logon(ws, login=user[2], password=user[3])
        assert body_of(frames[-1])["result"] == 1, frames[-1]
        request = {"tag": tag}
        if join_token:
            request["join_token"] = join_token
        await send(ws, "connect_to_conference_request", request)
        frames += await recv_until(ws, "connect_to_conference_response")
        state = None
        for f in frames:
            if name_of(f) == "change_member_state":
                state = body_of(f)
        mine = [m for m in (state or []) if m.get("id") == user[0]]
        return body_of(frames[-1]), (mine[0].get("grants", 0) if mine else None)


def test_disabled_integration_answers_404_and_creates_no_database(tmp_path):
    from conftest import MVSERVER
    with Server(MVSERVER, tmp_path, env={"MV_JWT_SECRET": JWT_SECRET}) as srv:
        for method, route in (("POST", "auth/token"), ("GET", "rooms/abc"),
                              ("GET", "join/abc")):
            status, doc = curl(srv, method, route, body={"service_account": "lms-a",
                                                         "client_secret": SECRET_A})
            assert (status, doc) == (404, {"message": "Integration API is disabled",
                                           "result": 404})
        assert "Partner integration disabled" in srv.log
    assert not (srv.data / "integration.db").exists()


def test_service_tokens_are_issued_only_for_hashed_secrets_of_live_accounts(server):
    status, doc = curl(server, "POST", "auth/token",
                       body={"client_id": "lms-a", "client_secret": SECRET_A})
    assert status == 200, doc
    assert doc["token_type"] == "Bearer" and doc["refresh_token"] is None
    assert doc["expires_in"] == 604800 and doc["result"] == 200
    status, info = curl(server, "GET", "server_info", token=doc["access_token"])
    assert status == 200 and info["api"]["base_path"] == "/api/v1/integration", info

    refused = [
        ({"service_account": "lms-a", "client_secret": SECRET_A + "x"}, 401,
         "invalid client_secret"),
        ({"service_account": "lms-plain", "client_secret": SECRET_A}, 401,
         "invalid client_secret"),
        ({"service_account": "lms-off", "client_secret": SECRET_A}, 401,
         "service account is not configured"),
        ({"service_account": "lms-old", "client_secret": SECRET_A}, 401,
         "service account is not configured"),
        ({"service_account": "lms-a"}, 401, "service_account and client_secret are required"),
        ({"service_account": 5, "client_secret": SECRET_A}, 400, "Bad request"),
        ("not json", 400, "Bad request"),
    ]
    for body, code, message in refused:
        status, doc = curl(server, "POST", "auth/token", body=body)
        assert (status, doc) == (code, {"message": message, "result": code}), body

    # A user's own token is no partner token; no token at all is nobody.
    assert curl(server, "GET", "server_info")[0] == 401
    assert curl(server, "GET", "rooms/x", token="forged.token.value")[0] == 401


def test_room_lifecycle_links_roles_and_partner_isolation(server):
    token_a = service_token(server, "lms-a", SECRET_A)
    token_b = service_token(server, "lms-b", SECRET_B)
    body = {"title": "Algebra 1", "description": "Week 1", "starts_at": "2026-12-15T09:00Z",
            "teacher": {"display_name": "  Ms Tess \t"}, "student": {"display_name": "Pupil"},
            "grants": 0x0F000001}
    status, room = curl(server, "PUT", "rooms/course%2F17", token=token_a, body=body)
    assert status == 200, room
    tag = room["tag"]
    assert re.fullmatch(r"lesson-[0-9a-f]{8}", tag), tag
    teacher_token = room["teacher_join_url"].rsplit("/", 1)[1]
    student_token = room["student_join_url"].rsplit("/", 1)[1]
    assert TOKEN_FORM.match(teacher_token) and TOKEN_FORM.match(student_token)
    assert teacher_token != student_token
    assert room["external_id"] == "course/17" and room["status"] == "scheduled"
    assert room["join_url"] == f"{PUBLIC}/conferences/{tag}"
    assert room["teacher"] == {"display_name": "Ms Tess"}
    cid, name, descr, founder, grants, deleted = conference(server, tag)
    assert (room["room_id"], name, descr, founder) == (cid, "Algebra 1", "Week 1", PARTNER_A[0])
    assert grants == 0x05000001 and deleted is None

    # Creating again, even with another title, gives the same room unchanged.
    status, again = curl(server, "PUT", "rooms/course%2F17", token=token_a,
                         body={"title": "Other"})
    assert (status, again) == (200, room)
    assert curl(server, "GET", "rooms/course%2F17", token=token_a) == (200, room)

    # Another partner can neither see, change, cancel nor take over the room.
    not_found = {"message": "Room not found", "result": 404}
    for method, route in (("GET", "rooms/course%2F17"), ("PATCH", "rooms/course%2F17"),
                          ("POST", "rooms/course%2F17/cancel"), ("POST", "rooms/course%2F17/close"),
                          ("GET", "rooms/course%2F17/status")):
        assert curl(server, method, route, token=token_b, body={"title": "Mine"}) == (
            404, not_found), (method, route)
    # Its own PUT under the same identifier makes its own room, and the first stays as it was.
    status, theirs = curl(server, "PUT", "rooms/course%2F17", token=token_b, body={"title": "Mine"})
    assert status == 200 and theirs["title"] == "Mine", theirs
    assert (theirs["tag"], theirs["room_id"]) != (tag, room["room_id"]), theirs
    assert curl(server, "GET", "rooms/course%2F17", token=token_a) == (200, room)
    assert conference(server, tag)[1] == "Algebra 1"

    # The student link resolves without a logon; the teacher link makes a moderator at join.
    status, joined = curl(server, "GET", "join/" + student_token)
    assert status == 200 and joined["role"] == "student", joined
    assert joined["display_name"] == "Pupil" and student_token not in json.dumps(joined)
    assert curl(server, "GET", "join/" + teacher_token)[1]["role"] == "teacher"
    assert curl(server, "GET", "join/" + "x" * 32) == (
        404, {"message": "Join link not found", "result": 404})

    answer, teacher_grants = asyncio.run(join(server.port, TEACHER, tag, teacher_token))
    assert answer["result"] == 1, answer
    assert teacher_grants is not None and teacher_grants & MODERATOR, teacher_grants
    answer, student_grants = asyncio.run(join(server.port, STUDENT, tag, student_token))
    assert answer["result"] == 1, answer
    assert not (student_grants or 0) & MODERATOR, student_grants
    # The room has no members, so anybody logged on may enter; only the teacher's own link
    # makes a moderator.
    # The wrong token differs from the real one in its last character, whatever that is.
    wrong = teacher_token[:-1] + ("y" if teacher_token.endswith("x") else "x")
    answer, grants = asyncio.run(join(server.port, TEACHER, tag, wrong))
    assert answer["result"] == 1 and not (grants or 0) & MODERATOR, (answer, grants)

    status, renamed = curl(server, "PATCH", "rooms/course%2F17", token=token_a,
                           body={"title": "Algebra 2", "student": "not an object"})
    assert status == 200 and renamed["title"] == "Algebra 2", renamed
    assert renamed["student"] == {"display_name": ""}
    assert conference(server, tag)[1] == "Algebra 2"

    status, cancelled = curl(server, "POST", "rooms/course%2F17/cancel", token=token_a)
    assert status == 200 and cancelled["status"] == "cancelled", cancelled
    assert conference(server, tag)[4] & DEACTIVATED
    # The links of a cancelled room still resolve but give no role at join.
    assert curl(server, "GET", "join/" + teacher_token)[1]["status"] == "cancelled"
    answer, grants = asyncio.run(join(server.port, TEACHER, tag, teacher_token))
    assert answer["result"] != 1 or not (grants or 0) & MODERATOR, (answer, grants)

    status, polled = curl(server, "GET", "rooms/course%2F17/status", token=token_a)
    # Live or not, a cancelled room is never shown active.
    assert status == 200 and polled["status"] == polled["stored_status"] == "cancelled", polled
    status, closed = curl(server, "POST", "rooms/course%2F17/close", token=token_a)
    assert status == 200 and closed["status"] == "closed"
    assert curl(server, "POST", "rooms/course%2F17", token=token_a) == (
        404, {"message": "Integration endpoint not found", "result": 404})
    assert curl(server, "GET", "rooms/" + "a" * 256, token=token_a) == (
        400, {"message": "external_id is required", "result": 400})


def test_rename_and_cancel_keep_conference_edits_made_elsewhere(server):
    token = service_token(server, "lms-a", SECRET_A)
    status, room = curl(server, "PUT", "rooms/r1", token=token,
                        body={"title": "Chemistry", "description": "from the partner"})
    assert status == 200, room
    # An administrator changes the conference's description and grants behind the room's back.
    with sqlite3.connect(server.main_db) as db:
        db.execute("update conferences set descr = 'edited by admin', grants = grants | 2 "
                   "where id = ?", (room["room_id"],))
    db.close()
    assert curl(server, "PATCH", "rooms/r1", token=token, body={"title": "Chem"})[0] == 200
    _, name, descr, _, grants, _ = conference(server, room["tag"])
    assert (name, descr, grants & 2) == ("Chem", "edited by admin", 2)
    assert curl(server, "POST", "rooms/r1/cancel", token=token)[0] == 200
    _, name, descr, _, grants, _ = conference(server, room["tag"])
    assert (name, descr) == ("Chem", "edited by admin")
    assert grants & 2 and grants & DEACTIVATED


def test_a_room_that_cannot_be_stored_leaves_no_conference(server):
    token = service_token(server, "lms-a", SECRET_A)
    with sqlite3.connect(server.data / "integration.db") as db:
        db.execute("create trigger refuse_rooms before insert on rooms "
                   "begin select raise(abort, 'refused by test'); end")
    db.close()
    status, doc = curl(server, "PUT", "rooms/r2", token=token, body={"title": "Physics"})
    assert (status, doc) == (500, {"message": "Room could not be stored", "result": 500})
    with sqlite3.connect(server.main_db) as db:
        live = db.execute("select count(*) from conferences where name = 'Physics' and "
                          "deleted is null").fetchone()[0]
    db.close()
    assert live == 0
    assert curl(server, "GET", "rooms/r2", token=token)[0] == 404


# The rooms table as it was when one external id named one room of all partners.
OLD_ROOMS = (
    "create table rooms (external_id text not null primary key, conference_id integer not null, "
    "founder_id integer not null, conference_type integer not null, conference_grants integer "
    "not null, tag text not null unique, title text not null, description text, avatar text, "
    "starts_at text, ends_at text, status text not null default 'scheduled', teacher_token text "
    "not null unique, student_token text not null unique, teacher_display_name text, "
    "student_display_name text, created_at integer not null, updated_at integer not null, "
    "cancelled_at integer, closed_at integer)")
LEGACY = {"id": 900, "founder_id": PARTNER_A[0], "name": "Legacy", "tag": "lesson-0ld0000a",
          "type": 1, "grants": 0x05000000}
LEGACY_TEACHER = "T" * 32


def test_partners_hold_their_own_rooms_under_one_external_id(seeded_server):
    def older_rooms(srv):
        partner_accounts(srv)
        with sqlite3.connect(srv.data / "integration.db") as idb:
            idb.execute("drop table rooms")
            idb.execute(OLD_ROOMS)
            idb.execute("insert into rooms (external_id, conference_id, founder_id, "
                        "conference_type, conference_grants, tag, title, status, teacher_token, "
                        "student_token, teacher_display_name, created_at, updated_at) values "
                        "('legacy/1', 900, ?, 1, ?, ?, 'Legacy', 'scheduled', ?, ?, 'Old T', 1, 1)",
                        (PARTNER_A[0], LEGACY["grants"], LEGACY["tag"], LEGACY_TEACHER, "S" * 32))
        idb.close()
    server = seeded_server(users=USERS, conferences=[LEGACY], prepare=older_rooms, extra=ENABLED,
                           env={"MV_JWT_SECRET": JWT_SECRET})
    token_a = service_token(server, "lms-a", SECRET_A)
    token_b = service_token(server, "lms-b", SECRET_B)

    # The room stored before keeps its identifier, conference and links.
    status, legacy = curl(server, "GET", "rooms/legacy%2F1", token=token_a)
    assert status == 200, legacy
    assert (legacy["room_id"], legacy["tag"], legacy["title"], legacy["teacher"]) == (
        900, LEGACY["tag"], "Legacy", {"display_name": "Old T"}), legacy
    status, joined = curl(server, "GET", "join/" + LEGACY_TEACHER)
    assert status == 200 and (joined["role"], joined["external_id"]) == ("teacher", "legacy/1")
    with sqlite3.connect(server.data / "integration.db") as idb:
        key = [r[1] for r in sorted(idb.execute("pragma table_info(rooms)"), key=lambda r: r[5])
               if r[5] > 0]
    idb.close()
    assert key == ["founder_id", "external_id"], key

    # Each partner makes, reads and changes its own room under the same identifiers, and what
    # one does never reaches the other's.
    rooms = {}
    for ext in ("legacy%2F1", "shared"):
        for who, token in (("a", token_a), ("b", token_b)):
            status, doc = curl(server, "PUT", f"rooms/{ext}", token=token,
                               body={"title": f"{who} {ext}"})
            assert status == 200, (who, ext, doc)
            rooms[who, ext] = doc
    assert rooms["a", "legacy%2F1"] == legacy
    assert rooms["b", "legacy%2F1"]["title"] == "b legacy%2F1"
    tags = {doc["tag"] for doc in rooms.values()}
    assert len(tags) == 4 and len({doc["room_id"] for doc in rooms.values()}) == 4, rooms
    status, changed = curl(server, "PATCH", "rooms/shared", token=token_b, body={"title": "B2"})
    assert status == 200 and changed["title"] == "B2", changed
    status, cancelled = curl(server, "POST", "rooms/shared/cancel", token=token_b)
    assert status == 200 and cancelled["status"] == "cancelled", cancelled
    for (who, ext), doc in rooms.items():
        token = token_a if who == "a" else token_b
        status, now = curl(server, "GET", f"rooms/{ext}", token=token)
        expected = dict(doc, title="B2", status="cancelled") if (who, ext) == ("b", "shared") \
            else doc
        assert (status, now) == (200, expected), (who, ext, now)


def test_webhook_subscription_refuses_private_addresses(server):
    token = service_token(server, "lms-a", SECRET_A)
    assert curl(server, "GET", "webhook", token=token) == (200, {
        "configured": False, "enabled": False, "events": ["recording.ready"], "result": 200,
        "secret_configured": False})
    secret = "s" * 16
    for url in ("https://127.0.0.1/hook", "https://10.1.2.3/hook", "https://[::1]/hook",
                "https://[::ffff:192.168.1.1]/hook", "https://192.0.0.8/hook",
                "https://198.18.0.1/hook", "https://169.254.169.254/hook",
                "https://[2002:c0a8:101::1]/hook", "https://[64:ff9b::a00:1]/hook",
                "https://[64:ff9b:1::1]/hook", "https://[2001::1]/hook",
                "https://[::a00:1]/hook", "https://[fd00::1]/hook"):
        status, doc = curl(server, "PUT", "webhook", token=token,
                           body={"url": url, "secret": secret})
        assert (status, doc) == (400, {"message": "private or local webhook addresses are not "
                                                  "allowed", "result": 400}), url
    assert curl(server, "GET", "webhook", token=token)[1]["configured"] is False

    status, doc = curl(server, "PUT", "webhook", token=token,
                       body={"url": "https://hooks.partner.example/in", "secret": secret})
    assert status == 200 and doc["url"] == "https://hooks.partner.example/in", doc
    assert "secret" not in doc and doc["secret_configured"] is True
    now = int(time.time())
    with sqlite3.connect(server.data / "integration.db") as db:
        db.executemany("insert into webhook_deliveries (id, client_id, event_type, event_key, "
                       "payload, status, next_attempt_at, created_at) values "
                       "(?, ?, 'recording.ready', ?, '{}', ?, ?, ?)",
                       [("wh_a1", PARTNER_A[0], "k1", "pending", now + 3600, now),
                        ("wh_a2", PARTNER_A[0], "k2", "retry", now + 3600, now),
                        ("wh_b1", PARTNER_B[0], "k1", "pending", now + 3600, now)])
    db.close()
    status, doc = curl(server, "PUT", "webhook", token=token, body={"enabled": False})
    assert status == 200 and doc["enabled"] is False, doc
    assert doc["url"] == "https://hooks.partner.example/in"
    # Switched off, the partner's queued deliveries go nowhere; another partner's stay.
    with sqlite3.connect(server.data / "integration.db") as db:
        states = dict(db.execute("select id, status from webhook_deliveries").fetchall())
    db.close()
    assert states == {"wh_a1": "cancelled", "wh_a2": "cancelled", "wh_b1": "pending"}
    status, doc = curl(server, "PUT", "webhook", token=token, body={})
    assert status == 200 and doc["enabled"] is True, doc
    assert curl(server, "PUT", "webhook", token=token, body={"events": []}) == (
        400, {"message": "events must be a non-empty array", "result": 400})
    # Each partner has its own subscription.
    other = service_token(server, "lms-b", SECRET_B)
    assert curl(server, "GET", "webhook", token=other)[1]["configured"] is False
