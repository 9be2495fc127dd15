"""A fresh server set up from the command line alone: the one-time secret in the data folder
makes the first owner, who then manages users and groups over the administration API (curl over
HTTPS), with the results checked in main.db. Also the refusals around it: self-registration off
by default, bursts of account requests from one address, the owner-rights rule and the last
owner, duplicates, unknown ids and bodies of the wrong type."""
import asyncio
import json
import os
import sqlite3
import stat

import pytest

from frontend_server import wait_for
from test_admin_api import CAPABILITIES, curl, curl_json
from ws_client import log_on, logon_answer, run, tokens

SECRET = "admin-directory-secret-0123456789abcdef"
OWNER_LOGIN, OWNER_PASSWORD = "root-owner", "Owner-password-1"


@pytest.fixture
def fresh(seeded_server):
    return seeded_server(env={"MV_JWT_SECRET": SECRET})


def rows(server, sql, *args):
    db = sqlite3.connect(server.main_db)
    try:
        return db.execute(sql, args).fetchall()
    finally:
        db.close()


def post(server, route, body, token=None):
    return curl_json(server, "POST", route, token=token,
                     body=body if isinstance(body, (str, bytes)) else json.dumps(body))


def setup_owner(server):
    """The set-up as an administrator does it: read the file the log names, post its secret."""
    secret_file = server.data / "owner-setup.secret"
    secret = secret_file.read_text().strip()
    status, doc = post(server, "setup_owner", {"secret": secret, "login": OWNER_LOGIN,
                                               "password": OWNER_PASSWORD, "name": "Root Owner"})
    assert status == 200, doc
    return doc["user_id"]


def test_the_setup_secret_makes_the_first_owner_once(fresh):
    secret_file = fresh.data / "owner-setup.secret"
    assert secret_file.exists()
    assert stat.S_IMODE(os.stat(secret_file).st_mode) == 0o600
    secret = secret_file.read_text().strip()
    assert str(secret_file) in fresh.log and secret not in fresh.log

    wrong = ("0" if secret[0] != "0" else "1") + secret[1:]
    cases = [
        ({"secret": wrong, "login": OWNER_LOGIN, "password": OWNER_PASSWORD}, 403),
        ({"secret": secret, "login": OWNER_LOGIN, "password": "short"}, 400),
        ({"secret": secret, "login": OWNER_LOGIN, "password": OWNER_PASSWORD}, 200),
        ({"secret": secret, "login": "second", "password": OWNER_PASSWORD}, 403),  # used up
    ]
    for body, expected in cases:
        status, doc = post(fresh, "setup_owner", body)
        assert status == expected, (body, doc)
    assert not secret_file.exists()
    assert rows(fresh, "select login, grants & 0x3F00000 from clients where deleted is null") == [
        (OWNER_LOGIN, 0x3F00000)]
    assert secret not in fresh.log and OWNER_PASSWORD not in fresh.log

    # Self-registration is off on a new server, and a burst from one address is turned away.
    status, doc = post(fresh, "register_user", {"login": "newbie", "password": "Newbie-pass-1"})
    assert (status, doc) == (403, {"code": 403, "message": "Forbidden to self register"})
    status, _ = post(fresh, "register_user", {"login": "newbie", "password": "Newbie-pass-1"})
    assert status == 429
    assert rows(fresh, "select count(*) from clients where login = 'newbie'") == [(0,)]

    # The owner logs on over the WebSocket; a restart finds users and writes no new secret.
    owner, _ = tokens(fresh, OWNER_LOGIN, OWNER_PASSWORD)
    assert curl(fresh, "GET", "admin_users", token=owner)[0] == 200
    fresh.stop()
    fresh.start()
    assert not secret_file.exists()


def test_self_registration_when_switched_on(fresh):
    setup_owner(fresh)
    owner, _ = tokens(fresh, OWNER_LOGIN, OWNER_PASSWORD)
    ready = fresh.ready_lines()
    status, settings = curl_json(fresh, "GET", "admin_server_settings", token=owner)
    assert status == 200 and settings["allow_register_on_client"] is False, settings
    settings["allow_register_on_client"] = True
    settings["company"] = settings.get("company") or "Acme"
    settings["server_id"] = settings.get("server_id") or "server-1"
    status, doc = post(fresh, "admin_save_server_settings", settings, token=owner)
    assert status == 200, doc
    # The save restarts the server in place; the switch holds after it.
    assert fresh.wait_restarted(ready) == ready + 1, fresh.log
    assert wait_for(lambda: curl(fresh, "GET", "server_info")[0] == 200, timeout=30)
    cases = [
        ({"login": "", "password": ""}, 400),
        ({"login": "newbie", "password": "newbie"}, 400),
        ({"login": "newbie", "password": "Newbie-pass-1", "name": "New Bie"}, 200),
        ({"login": "newbie", "password": "Newbie-pass-2"}, 409),
    ]
    for body, expected in cases:
        status, doc = post(fresh, "register_user", body)
        assert status == expected, (body, doc)
    assert rows(fresh, "select name, grants from clients where login = 'newbie'") == [
        ("New Bie", 0x1)]
    tokens(fresh, "newbie", "Newbie-pass-1")


def test_owner_manages_users_and_groups(fresh):
    owner_id = setup_owner(fresh)
    owner, refresh = tokens(fresh, OWNER_LOGIN, OWNER_PASSWORD)

    # Version, access and the policy document.
    assert curl(fresh, "GET", "admin_users", prefix="/api/v9/") == (
        501, '{"code":501,"message":"Version unsupported"}')
    assert curl_json(fresh, "GET", "admin_users") == (
        401, {"code": 401, "message": "Unauthorized"})
    status, policy = curl_json(fresh, "GET", "access_policy", token=owner)
    assert status == 200 and [c["id"] for c in policy["capabilities"]] == CAPABILITIES

    # A user created without a number keeps the number the server picked. He is one of the
    # owner's personal contacts: the owner, in no ordinary group, reaches only those.
    (personal,) = rows(fresh, "select id from groups where grants = 2 and owner_id = ?",
                       owner_id)[0]
    status, doc = post(fresh, "admin_save_user", {
        "name": "Pavel Plain", "login": "pavel", "password": "Plain-pass-1", "grants": 1,
        "email": "pavel@example.org", "group_ids": [personal]}, token=owner)
    assert status == 200, doc
    pavel = doc["user_id"]
    assert rows(fresh, "select number, grants, email from clients where id = ?", pavel) == [
        (2, 1, "pavel@example.org")]
    plain, _ = tokens(fresh, "pavel", "Plain-pass-1")
    assert curl_json(fresh, "GET", "admin_users", token=plain) == (
        403, {"code": 403, "message": "Forbidden"})

    # Chat on the owner's behalf: a foreign sender id is refused and nothing is stored; ids left
    # at 0 become the caller's.
    def message(guid, **ids):
        return {"delivery_messages": [dict(guid=guid, type=1, status=1, subscriber_id=pavel,
                                           text="hello", **ids)]}
    assert post(fresh, "send_message", message("m-spoofed", sender_id=pavel), token=owner) == (
        403, {"code": 403, "message": "Message sender does not match access token"})
    assert post(fresh, "send_message", message("m-1"), token=owner) == (
        200, {"code": 200, "message": "OK"})
    history = sqlite3.connect(fresh.data / "history.db")
    try:
        assert wait_for(lambda: history.execute(
            "select author_id, sender_id, subscriber_id from messages where guid = 'm-1'"
        ).fetchall() == [(owner_id, owner_id, pavel)]), history.execute(
            "select * from messages").fetchall()
        assert history.execute("select count(*) from messages where guid = 'm-spoofed'"
                               ).fetchall() == [(0,)]
    finally:
        history.close()

    # Groups: create with members, list, partial edit, duplicate tag, listing by parent.
    status, doc = post(fresh, "admin_save_group", {"name": "Sales", "tag": "sales",
                                                   "member_ids": [pavel, pavel]}, token=owner)
    assert status == 200, doc
    sales = doc["group_id"]
    status, doc = post(fresh, "create_group", {"name": "Sales East", "tag": "sales-east",
                                               "parent_id": sales}, token=owner)
    assert status == 200, doc
    east = doc["group_id"]
    assert post(fresh, "create_group", {"name": "Dup", "tag": "sales"}, token=owner) == (
        409, {"code": 409, "message": "Group tag is duplicated"})
    assert rows(fresh, "select client_id from client_groups where group_id = ? and deleted is "
                "null", sales) == [(pavel,)]
    status, listing = curl_json(fresh, "GET", "admin_groups", token=owner)
    assert status == 200
    by_tag = {g["tag"]: g for g in listing["groups"]}
    assert by_tag["sales"]["member_ids"] == [pavel] and by_tag["sales"]["password"] == ""
    # Private contact groups (tagged with their owner's login) are left out.
    assert {"sales", "sales-east"} <= set(by_tag) and not {OWNER_LOGIN, "pavel"} & set(by_tag)
    status, doc = post(fresh, "edit_group", {"id": east, "name": "Sales East Coast"}, token=owner)
    assert status == 200, doc
    assert rows(fresh, "select name, tag, parent_id from groups where id = ?", east) == [
        ("Sales East Coast", "sales-east", sales)]
    _, root_list = curl_json(fresh, "GET", "group_list", token=owner)
    _, sub_list = curl_json(fresh, "GET", f"group_list?parent={sales}", token=owner)
    root_ids = [g["id"] for g in root_list["group_list"]]
    assert sales in root_ids and east in root_ids, root_list
    assert [g["id"] for g in sub_list["group_list"]] == [east], sub_list

    # Users: listing, a partial edit keeps what is absent, duplicates, unknown ids, types.
    status, listing = curl_json(fresh, "GET", "admin_users", token=owner)
    assert status == 200
    users = {u["login"]: u for u in listing["users"]}
    assert users[OWNER_LOGIN]["role"] == "owner" and users["pavel"]["role"] == "user"
    assert [g["id"] for g in users["pavel"]["groups"] if not g["private"]] == [sales]
    status, doc = post(fresh, "admin_save_user", {"id": pavel, "name": "Pavel P."}, token=owner)
    assert (status, doc) == (200, {"message": "OK", "result": 200, "user_id": pavel})
    assert rows(fresh, "select name, login, number, grants, email from clients where id = ?",
                pavel) == [("Pavel P.", "pavel", 2, 1, "pavel@example.org")]
    assert rows(fresh, "select count(*) from client_groups where client_id = ? and group_id = ? "
                "and deleted is null", pavel, sales) == [(1,)]
    tokens(fresh, "pavel", "Plain-pass-1")  # the password stayed
    refusals = [
        ("admin_save_user", {"id": pavel, "login": OWNER_LOGIN}, 409,
         {"message": "User login is duplicated", "result": 409}),
        ("admin_save_user", {"name": "X", "login": "pavel", "password": "Other-pass-1"}, 409,
         {"message": "User login is duplicated", "result": 409}),
        ("admin_save_user", {"id": 1 << 40, "name": "X"}, 404,
         {"message": "User not found", "result": 404}),
        ("admin_save_user", {"id": pavel, "number": "7"}, 400,
         {"message": "Bad request", "result": 400}),
        ("admin_save_user", b'{"id":1,"name":"\xff"}', 400,
         {"message": "Bad request", "result": 400}),
        ("admin_delete_user", {"id": 1 << 40}, 404, {"message": "User not found", "result": 404}),
        ("admin_delete_group", {"id": 1 << 40}, 404,
         {"message": "Group not found", "result": 404}),
        ("create_user", {"name": "Dup", "login": "pavel", "password": "Other-pass-1"}, 409,
         {"code": 409, "message": "User login is duplicated"}),
        ("delete_user", {"login": "nobody-here"}, 404, {"code": 404, "message": "User not found"}),
    ]
    for route, body, status, reply in refusals:
        got = post(fresh, route, body, token=owner)
        assert got == (status, reply), (route, body, got)

    # The directory commands: create with a picked number, edit, delete.
    status, doc = post(fresh, "create_user", {"name": "Cmd User", "login": "cmd",
                                              "password": "Cmd-pass-12", "group_id": sales},
                       token=owner)
    assert status == 200, doc
    cmd = doc["user_id"]
    assert rows(fresh, "select number from clients where id = ?", cmd) == [(3,)]
    assert post(fresh, "edit_user", {"id": cmd, "name": "Cmd Renamed"}, token=owner)[0] == 200
    assert rows(fresh, "select name, number from clients where id = ?", cmd) == [
        ("Cmd Renamed", 3)]
    assert post(fresh, "delete_user", {"login": "cmd"}, token=owner)[0] == 200
    assert rows(fresh, "select deleted from clients where id = ?", cmd) == [(1,)]

    # Owner rights: an administrator may not touch them or owner accounts; the last owner stays.
    status, doc = post(fresh, "admin_save_user", {"name": "Ada Admin", "login": "ada",
                                                  "password": "Admin-pass-1",
                                                  "grants": 0x200001}, token=owner)
    assert status == 200, doc
    ada = doc["user_id"]
    admin, _ = tokens(fresh, "ada", "Admin-pass-1")
    owner_refusals = [
        ("admin_save_user", {"id": pavel, "grants": 0x100001}, 403),
        ("admin_save_user", {"id": owner_id, "password": "Taken-over-1"}, 403),
        ("admin_delete_user", {"id": owner_id}, 403),
        ("delete_user", {"login": OWNER_LOGIN}, 403),
        ("admin_save_user", {"name": "Eve", "login": "eve", "password": "Eve-pass-123",
                             "grants": 0x200000}, 403),
    ]
    for route, body, expected in owner_refusals:
        status, doc = post(fresh, route, body, token=admin)
        assert status == expected, (route, body, doc)
    assert post(fresh, "admin_save_user", {"id": pavel, "name": "By Admin"}, token=admin)[0] == 200
    assert post(fresh, "admin_delete_user", {"id": owner_id}, token=owner) == (
        409, {"message": "The last owner is kept", "result": 409})
    assert post(fresh, "admin_save_user", {"id": owner_id, "grants": 1}, token=owner)[0] == 409
    assert rows(fresh, "select grants & 0x100000, deleted from clients where id = ?",
                owner_id) == [(0x100000, None)]

    # Deleting: users and groups leave main.db's live rows.
    assert post(fresh, "admin_delete_user", {"id": ada}, token=owner)[0] == 200
    assert rows(fresh, "select deleted from clients where id = ?", ada) == [(1,)]
    assert post(fresh, "admin_save_group", {"id": sales, "name": "Sales", "tag": "sales",
                                            "member_ids": []}, token=owner)[0] == 200
    assert rows(fresh, "select count(*) from client_groups where group_id = ? and deleted is "
                "null", sales) == [(0,)]
    assert post(fresh, "delete_group", {"id": east}, token=owner)[0] == 200
    assert post(fresh, "admin_delete_group", {"id": sales}, token=owner)[0] == 200
    assert rows(fresh, "select count(*) from groups where id in (?, ?) and deleted is null",
                sales, east) == [(0,)]

    # The refresh token works once over HTTP.
    status, doc = post(fresh, "auth_refresh", {"refresh_token": refresh})
    assert status == 200, doc
    assert post(fresh, "auth_refresh", {"refresh_token": refresh})[0] == 401


def test_a_created_user_lands_whole_or_not_at_all(fresh):
    """The account, its grant word and its profile are one write: when the profile cannot be
    stored, no half-made account is left behind to log on with."""
    setup_owner(fresh)
    owner, _ = tokens(fresh, OWNER_LOGIN, OWNER_PASSWORD)
    db = sqlite3.connect(fresh.main_db)
    try:
        db.execute("create trigger refuse_marked_mail before update of email on clients "
                   "when new.email = 'refused@example.org' begin select raise(abort, 'refused'); "
                   "end")
        db.commit()
    finally:
        db.close()

    status, doc = post(fresh, "admin_save_user", {
        "name": "Half Made", "login": "half", "password": "Half-pass-123", "grants": 0x200001,
        "email": "refused@example.org"}, token=owner)
    assert status == 500, doc
    assert rows(fresh, "select count(*) from clients where login = 'half'") == [(0,)]
    assert rows(fresh, "select count(*) from groups where tag = 'half'") == [(0,)]
    answer = run(logon_answer(fresh.port, login="half", password="Half-pass-123"), 60)
    assert answer["result"] != 1

    status, doc = post(fresh, "admin_save_user", {
        "name": "Whole", "login": "whole", "password": "Whole-pass-123", "grants": 0x200001,
        "email": "whole@example.org", "phone": "+7 900"}, token=owner)
    assert status == 200, doc
    assert rows(fresh, "select grants, email, phone from clients where id = ?",
                doc["user_id"]) == [(0x200001, "whole@example.org", "+7 900")]


def test_a_grants_change_reaches_the_users_sessions_in_the_clients_word(fresh):
    """The sessions of a user whose grants an administrator changes are told the new grants in
    "update_grants", in the word a client application knows: the one his logon answer gives for
    them, never the stored word."""
    setup_owner(fresh)
    owner, _ = tokens(fresh, OWNER_LOGIN, OWNER_PASSWORD)
    status, doc = post(fresh, "admin_save_user", {"name": "Pavel Plain", "login": "pavel",
                                                  "password": "Plain-pass-1", "grants": 1},
                       token=owner)
    assert status == 200, doc
    pavel = (doc["user_id"], "Pavel Plain", "pavel", "Plain-pass-1")
    # Recordings access, the consolidator and conference creation: bits the client's word
    # places elsewhere than the stored one (conference creation) or keeps.
    raised = 0x800000 | 0x20 | 0x1

    async def go():
        client = await log_on(fresh.port, pavel)
        try:
            status, reply = await asyncio.to_thread(
                post, fresh, "admin_save_user", {"id": pavel[0], "grants": raised}, owner)
            assert status == 200, reply
            told = (await client.expect("update_grants"))["grants"]
        finally:
            await client.close()
        again = await logon_answer(fresh.port, login=pavel[2], password=pavel[3])
        return client.answer["grants"], told, again

    before, told, again = run(go(), 60)
    assert again["result"] == 1, again
    assert told == again["grants"] != before, (hex(before), hex(told))
    assert told != raised and told & 0x800000 and told & 0x20000, hex(told)


def test_a_user_number_the_directory_cannot_hold_is_refused_on_every_route(fresh):
    """User numbers are 32-bit: a larger one is refused whole rather than stored by its low
    bits (4294967301 would take number 5), on the directory commands and the administration
    panel's save alike. The largest number is taken, and the next picked number is still one
    the directory holds."""
    setup_owner(fresh)
    owner, _ = tokens(fresh, OWNER_LOGIN, OWNER_PASSWORD)
    status, doc = post(fresh, "create_user", {"name": "Nina", "login": "nina",
                                              "password": "Nina-pass-12"}, token=owner)
    assert status == 200, doc
    nina = doc["user_id"]
    (kept,) = rows(fresh, "select number from clients where id = ?", nina)[0]
    too_large = "User number is out of range (1 to 2147483647)"
    cases = []
    for number in (2**32 + 5, 2**31, -7, 2**63 - 1):
        new = {"name": "Big", "login": "big", "password": "Big-pass-123", "number": number}
        cases += [
            ("create_user", new, {"code": 400, "message": too_large}),
            ("admin_save_user", new, {"message": too_large, "result": 400}),
            ("edit_user", {"id": nina, "number": number}, {"code": 400, "message": too_large}),
            ("admin_save_user", {"id": nina, "number": number},
             {"message": too_large, "result": 400}),
        ]
    for route, body, reply in cases:
        got = post(fresh, route, body, token=owner)
        assert got == (400, reply), (route, body, got)
    assert rows(fresh, "select count(*) from clients where login = 'big' or number = 5") == [(0,)]
    assert rows(fresh, "select number from clients where id = ?", nina) == [(kept,)]

    # Absent, 0 and -1 keep an edited user's number, as before (and so does the all-ones word
    # that the command's own record writes for "not given").
    for route, body in [("edit_user", {"id": nina, "name": "Nina"}),
                        ("edit_user", {"id": nina, "number": 0}),
                        ("edit_user", {"id": nina, "number": -1}),
                        ("edit_user", {"id": nina, "number": 2**32 - 1}),
                        ("admin_save_user", {"id": nina, "number": 0}),
                        ("admin_save_user", {"id": nina, "number": -1})]:
        assert post(fresh, route, body, token=owner)[0] == 200, (route, body)
    assert rows(fresh, "select number from clients where id = ?", nina) == [(kept,)]

    status, doc = post(fresh, "create_user", {"name": "Max", "login": "max", "number": 2**31 - 1,
                                              "password": "Max-pass-123"}, token=owner)
    assert status == 200, doc
    status, doc = post(fresh, "admin_save_user", {"name": "Next", "login": "next",
                                                  "password": "Next-pass-12"}, token=owner)
    assert status == 200, doc
    (picked,) = rows(fresh, "select number from clients where login = 'next'")[0]
    assert 0 < picked < 2**31 and picked not in (kept, 2**31 - 1), picked
    _, listing = curl_json(fresh, "GET", "admin_users", token=owner)
    assert {u["login"]: u["number"] for u in listing["users"]}["next"] == picked


def test_a_group_save_naming_nobody_as_a_member_is_refused(fresh):
    """Member ids pass the same directory check as the owner: an id that names no live user (a
    deleted user, the id the next user made would get) is refused with 400 on creation and on
    edit, and nothing of the save is stored; so the next user made joins no group by it."""
    setup_owner(fresh)
    owner, _ = tokens(fresh, OWNER_LOGIN, OWNER_PASSWORD)
    made = []
    for login in ("nina", "gone"):
        status, doc = post(fresh, "create_user", {"name": login.title(), "login": login,
                                                  "password": "Member-pass-1"}, token=owner)
        assert status == 200, doc
        made.append(doc["user_id"])
    nina, gone = made
    assert post(fresh, "admin_delete_user", {"id": gone}, token=owner)[0] == 200
    (highest,) = rows(fresh, "select seq from sqlite_sequence where name = 'clients'")[0]
    status, doc = post(fresh, "admin_save_group", {"name": "Team", "tag": "team",
                                                   "member_ids": [nina]}, token=owner)
    assert status == 200, doc
    team = doc["group_id"]

    refusal = (400, {"message": "Group member not found", "result": 400})
    cases = [
        ("a deleted user, on creation", {"name": "Old", "tag": "old", "member_ids": [gone]}),
        ("an id not given yet, on creation",
         {"name": "Next", "tag": "next", "member_ids": [nina, highest + 1]}),
        ("a deleted user, on edit",
         {"id": team, "name": "Team", "tag": "team", "member_ids": [nina, gone]}),
        ("an id not given yet, on edit",
         {"id": team, "name": "Renamed", "tag": "team", "member_ids": [highest + 1]}),
    ]
    for name, body in cases:
        assert post(fresh, "admin_save_group", body, token=owner) == refusal, name
    assert rows(fresh, "select count(*) from groups where tag in ('old', 'next')") == [(0,)]
    assert rows(fresh, "select name from groups where id = ?", team) == [("Team",)]
    assert rows(fresh, "select client_id from client_groups where group_id = ? and deleted is "
                "null", team) == [(nina,)]
    assert rows(fresh, "select count(*) from client_groups where client_id in (?, ?)",
                gone, highest + 1) == [(0,)]

    status, doc = post(fresh, "create_user", {"name": "Newcomer", "login": "newcomer",
                                              "password": "Member-pass-1"}, token=owner)
    assert status == 200 and doc["user_id"] == highest + 1, doc
    assert rows(fresh, "select count(*) from client_groups where client_id = ? and group_id = ?",
                highest + 1, team) == [(0,)]
