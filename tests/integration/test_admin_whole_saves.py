"""Administration saves land whole or say they failed, against the real server over HTTPS: a
trigger in main.db refuses one write of a save (the schedule of a new conference, the members
of a new group, a member list, a user or group edit), and the reply must report the failure
with nothing of the save left behind. Also the refusals the core makes itself (a group placed
below itself), clearing a group's limited mark, bodies of "send_message" without a message
list, and the grant word of a user created without one."""
import contextlib
import sqlite3

from test_admin_conferences import ALICE, BOB, ROOM, post, rows, server  # noqa: F401


@contextlib.contextmanager
def refusing(server, table, event="insert"):
    """While inside: every `event` ("insert", "update" or "delete") on `table` of main.db is
    aborted by a trigger, as a full disk or a broken file would abort it."""
    name = f"refuse_{event}_{table}"
    with sqlite3.connect(server.main_db) as db:
        db.execute(f"create trigger {name} before {event} on {table} "
                   "begin select raise(abort, 'refused by test'); end")
    db.close()
    try:
        yield
    finally:
        with sqlite3.connect(server.main_db) as db:
            db.execute(f"drop trigger {name}")
        db.close()


def make_group(server, tag, **extra):
    status, doc = post(server, "admin_save_group", {"name": tag.title(), "tag": tag, **extra})
    assert status == 200, doc
    return doc["group_id"]


def test_a_save_whose_write_fails_reports_it_and_leaves_nothing_half_done(server):
    team = make_group(server, "team", member_ids=[ALICE[0]])
    members_sql = ("select client_id, grants, rank from conference_clients where "
                   "conference_id = ? order by rank", ROOM)
    cases = [
        # (what, refused table and event, route, body, status, check query, rows expected)
        ("member list", ("conference_clients", "insert"), "admin_save_conference_members",
         {"conference_id": ROOM, "members": [{"id": BOB[0], "grants": 0}]}, 500,
         members_sql, [(ALICE[0], 0x1000, 0), (BOB[0], 0, 1)]),
        ("conference created with a schedule", ("conference_scheduler", "insert"),
         "admin_save_conference",
         {"name": "Fresh", "tag": "fresh", "founder_id": ALICE[0],
          "schedule": [{"time": 36000, "week_days": 2, "duration": 600}]}, 500,
         ("select count(*) from conferences where tag = 'fresh'",), [(0,)]),
        ("group created with members", ("client_groups", "insert"), "admin_save_group",
         {"name": "Crew", "tag": "crew", "member_ids": [ALICE[0], BOB[0]]}, 500,
         ("select count(*) from groups where tag = 'crew'",), [(0,)]),
        ("group edited with members", ("client_groups", "insert"), "admin_save_group",
         {"id": team, "name": "Team Renamed", "tag": "team", "member_ids": [BOB[0]]}, 500,
         ("select g.name, m.client_id from groups g join client_groups m on m.group_id = g.id "
          "and m.deleted is null where g.id = ?", team), [("Team", ALICE[0])]),
        ("group edit", ("groups", "update"), "admin_save_group",
         {"id": team, "name": "Team Renamed", "tag": "team"}, 500,
         ("select name from groups where id = ?", team), [("Team",)]),
        ("group edit command", ("groups", "update"), "edit_group",
         {"id": team, "name": "Team Renamed"}, 500,
         ("select name from groups where id = ?", team), [("Team",)]),
        ("user edit", ("clients", "update"), "admin_save_user",
         {"id": BOB[0], "name": "Robert", "login": BOB[2]}, 500,
         ("select name from clients where id = ?", BOB[0]), [(BOB[1],)]),
        ("user edit command", ("clients", "update"), "edit_user",
         {"id": BOB[0], "name": "Robert"}, 500,
         ("select name from clients where id = ?", BOB[0]), [(BOB[1],)]),
    ]
    wrong = []
    for what, (table, event), route, body, status, check, expected in cases:
        with refusing(server, table, event):
            got = post(server, route, body)
        left = rows(server, *check)
        if got[0] != status or left != expected:
            wrong.append((what, got, left))
    assert wrong == []

    # With the write let through, the same saves land whole; a retried create is not refused
    # as a duplicate of a conference left behind.
    status, doc = post(server, "admin_save_conference", cases[1][3])
    assert status == 200, doc
    assert rows(server, "select schedule_time, weak_days, time_limit from conference_scheduler "
                        "where conference_id = ?", doc["conference_id"]) == [(36000, 2, 600)]
    status, doc = post(server, "admin_save_group", cases[2][3])
    assert status == 200, doc
    assert rows(server, "select client_id from client_groups where group_id = ? and deleted is "
                        "null order by client_id", doc["group_id"]) == [(ALICE[0],), (BOB[0],)]
    assert post(server, "admin_save_conference_members", cases[0][3])[0] == 200
    assert rows(server, *members_sql) == [(BOB[0], 0, 0)]


def test_edits_the_core_refuses_are_not_answered_as_done(server):
    top = make_group(server, "top")
    below = make_group(server, "below", parent_id=top)
    tree = ("select id, parent_id from groups where id in (?, ?) order by id", top, below)
    before = rows(server, *tree)
    cases = [
        ("admin_save_group", {"id": top, "name": "Top", "tag": "top", "parent_id": top}),
        ("admin_save_group", {"id": top, "name": "Top", "tag": "top", "parent_id": below}),
        ("edit_group", {"id": top, "parent_id": top}),
        ("edit_group", {"id": top, "parent_id": below}),
    ]
    for route, body in cases:
        status, doc = post(server, route, body)
        assert status == 400, (route, body, doc)
        assert rows(server, *tree) == before, (route, body)


def test_a_group_save_clears_the_limited_mark_and_keeps_it_when_absent(server):
    group = make_group(server, "club", limited=True)
    mark = ("select grants & 1 from groups where id = ?", group)
    assert rows(server, *mark) == [(1,)]
    assert post(server, "admin_save_group", {"id": group, "name": "Club", "tag": "club"})[0] == 200
    assert rows(server, *mark) == [(1,)]
    assert post(server, "admin_save_group",
                {"id": group, "name": "Club", "tag": "club", "limited": False})[0] == 200
    assert rows(server, *mark) == [(0,)]
    assert post(server, "edit_group", {"id": group, "limited": True})[0] == 200
    assert rows(server, *mark) == [(1,)]
    assert post(server, "edit_group", {"id": group, "limited": False})[0] == 200
    assert rows(server, *mark) == [(0,)]


def test_send_message_without_a_message_list_is_a_bad_request(server):
    for body in ({}, {"delivery_messages": {}}, {"delivery_messages": "x"}, {"other": []}):
        assert post(server, "send_message", body) == (
            400, {"code": 400, "message": "Bad request"}), body
    assert "map::at" not in server.log


def test_a_user_created_without_grants_gets_none(server):
    status, doc = post(server, "admin_save_user", {"name": "Nora", "login": "nora",
                                                   "password": "Nora-pass-123"})
    assert status == 200, doc
    assert rows(server, "select grants from clients where id = ?", doc["user_id"]) == [(0,)]
