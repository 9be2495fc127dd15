"""Administration saves land whole or say they failed, against the real server over HTTPS: a
trigger in main.db refuses one write of a save (the schedule of a new conference, the members
of a new group, a member list, a user or group edit), and the reply must report the failure
with nothing of the save left behind. Also the refusals the core makes itself (a group placed
below itself, or below a group that does not exist), clearing a group's limited mark, bodies
of "send_message" without a message list, the grant word of a user created without one, and
a group owner that names no live user.
A conference delete whose write fails leaves the conference running; a settings save that was
answered survives a kill -9, and one whose file cannot be written is answered as failed."""
import asyncio
import contextlib
import os
import signal
import sqlite3
import stat
import subprocess

import pytest

from test_admin_api import curl_json
from test_admin_conferences import (ALICE, BOB, ROOM, listing, log_on, post, rows, run,  # noqa: F401
                                    server)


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
    gone = make_group(server, "gone")
    assert post(server, "admin_delete_group", {"id": gone})[0] == 200
    missing = 987654
    tree = ("select id, parent_id, tag, deleted from groups order by id",)
    before = rows(server, *tree)
    cases = [
        ("admin_save_group", {"id": top, "name": "Top", "tag": "top", "parent_id": top}),
        ("admin_save_group", {"id": top, "name": "Top", "tag": "top", "parent_id": below}),
        ("edit_group", {"id": top, "parent_id": top}),
        ("edit_group", {"id": top, "parent_id": below}),
        # A parent that names no live group: the group would be in no list.
        ("admin_save_group", {"name": "Orphan", "tag": "orphan", "parent_id": missing}),
        ("admin_save_group", {"name": "Orphan", "tag": "orphan", "parent_id": gone}),
        ("admin_save_group", {"id": below, "name": "Below", "tag": "below", "parent_id": missing}),
        ("create_group", {"name": "Orphan", "tag": "orphan", "parent_id": missing}),
        ("create_group", {"name": "Orphan", "tag": "orphan", "parent_id": gone}),
        ("edit_group", {"id": below, "parent_id": missing}),
        ("edit_group", {"id": below, "parent_id": gone}),
    ]
    for route, body in cases:
        status, doc = post(server, route, body)
        assert status == 400, (route, body, doc)
        assert rows(server, *tree) == before, (route, body)
    # Every group the saves made is in the listings.
    status, doc = post(server, "create_group", {"name": "Leaf", "tag": "leaf", "parent_id": below})
    assert status == 200, doc
    status, listed = curl_json(server, "GET", "admin_groups", token=server.owner)
    assert status == 200, listed
    assert {"top", "below", "leaf"} <= {g["tag"] for g in listed["groups"]}


def test_every_save_that_sets_a_group_owner_refuses_one_that_names_no_live_user(server):
    team = make_group(server, "team", owner_id=ALICE[0])
    assert post(server, "admin_delete_user", {"id": BOB[0]})[0] == 200
    groups = ("select id, tag, owner_id from groups order by id",)
    before = rows(server, *groups)
    refused = (400, "Group owner not found")
    for owner in (987654, BOB[0]):  # nobody, and a deleted user
        cases = [
            ("admin_save_group", {"name": "Crew", "tag": "crew", "owner_id": owner}),
            ("admin_save_group", {"id": team, "name": "Team", "tag": "team", "owner_id": owner}),
            ("create_group", {"name": "Crew", "tag": "crew", "owner_id": owner}),
            ("edit_group", {"id": team, "owner_id": owner}),
        ]
        for route, body in cases:
            status, doc = post(server, route, body)
            assert (status, doc.get("message")) == refused, (route, body, doc)
            assert rows(server, *groups) == before, (route, body)
    # A live owner, and nobody (0), are taken; an edit that keeps the owner changes nothing.
    assert post(server, "edit_group", {"id": team, "owner_id": 0})[0] == 200
    assert post(server, "admin_save_group",
                {"id": team, "name": "Team", "tag": "team", "owner_id": ALICE[0]})[0] == 200
    assert post(server, "admin_save_group", {"id": team, "name": "Team Two", "tag": "team"}
                )[0] == 200
    assert rows(server, "select name, owner_id from groups where id = ?", team) == [
        ("Team Two", ALICE[0])]
    status, doc = post(server, "create_group", {"name": "Crew", "tag": "crew",
                                                "owner_id": ALICE[0]})
    assert status == 200, doc


def test_a_conference_delete_whose_write_fails_leaves_it_stored_and_running(server):
    def live():
        room = [c for c in listing(server) if c["id"] == ROOM]
        return [(c["deleted"], sorted(m["id"] for m in c["live_clients"])) for c in room]

    async def go():
        alice = await log_on(server.port, ALICE)
        await alice.send("connect_to_conference_request", {"tag": "room"})
        assert (await alice.expect("connect_to_conference_response"))["result"] == 1
        with refusing(server, "conferences", "update"):
            failed = await asyncio.to_thread(post, server, "admin_delete_conference", {"id": ROOM})
        still = await asyncio.to_thread(live)
        done = await asyncio.to_thread(post, server, "admin_delete_conference", {"id": ROOM})
        await alice.expect("disconnect_from_conference")
        await alice.ws.close()
        return failed, still, done
    failed, still, done = run(go())
    assert failed == (500, {"message": "Conference was not deleted", "result": 500})
    assert still == [(False, [ALICE[0]])]
    assert done == (200, {"message": "OK", "result": 200})
    assert rows(server, "select deleted from conferences where id = ?", ROOM) == [(1,)]


def settings(server):
    status, doc = curl_json(server, "GET", "admin_server_settings", token=server.owner)
    assert status == 200, doc
    return doc


def save_settings(server, doc):
    """Saves the server settings; a save that lands restarts the service in place, and this
    returns once it serves again."""
    ready = server.ready_lines()
    answer = post(server, "admin_save_server_settings", doc)
    if answer[0] == 200:
        assert server.wait_restarted(ready) > ready, server.log[-4000:]
    return answer


def test_an_answered_settings_save_survives_a_kill(server):
    """Both halves of a save (the database rows and the INI file) are on disk when the answer
    is 200: a kill -9 right after it loses neither, and the file keeps its 0600 mode across
    rewrites."""
    os.chmod(server.conf, 0o600)
    ini_half = {"mail_from_name": "Acked Mail", "push_ttl": 7200,
                "storage_max_chunk_size": 65536}
    saved = {**settings(server), "company": "Acked", "server_id": "acked-1", **ini_half}
    assert post(server, "admin_save_server_settings", saved) == (
        200, {"message": "OK", "result": 200})
    server.proc.send_signal(signal.SIGKILL)  # at once, before any orderly close
    server.proc.wait()
    server.out.close()
    server.proc = None
    # The killed process may have restarted in place after the save: its readiness lines are
    # not the next start's.
    server.ready_seen = server.ready_lines()
    assert stat.S_IMODE(os.stat(server.conf).st_mode) == 0o600
    server.start()
    doc = settings(server)
    assert {k: doc[k] for k in ("company", *ini_half)} == {"company": "Acked", **ini_half}


def test_a_settings_save_whose_file_cannot_be_written_says_so(server):
    """A file that cannot be rewritten fails the save with the rows as they were."""
    saved = {**settings(server), "company": "Acked", "server_id": "acked-1",
             "mail_from_name": "Acked Mail"}
    assert save_settings(server, saved) == (200, {"message": "OK", "result": 200})
    doc = settings(server)
    # The folder of the file refuses new entries (root passes any mode bits): no rewrite.
    try:
        made = subprocess.run(["chattr", "+i", str(server.root)], capture_output=True, text=True)
    except OSError as e:  # no chattr at all
        made = subprocess.CompletedProcess([], 1, "", str(e))
    if made.returncode:
        pytest.skip("no immutable flag here (chattr +i: "
                    f"{(made.stderr.strip() or 'failed')[-200:]}); the failed write is not checked")
    try:
        got = save_settings(server, {**doc, "company": "Lost", "mail_from_name": "Lost Mail"})
    finally:
        subprocess.run(["chattr", "-i", str(server.root)], check=True)
    # The server's own fault, not the caller's.
    assert got == (500, {"message": "Server settings were not saved", "result": 500})
    assert rows(server, "select value from enterprise where key = 'name'") == [("Acked",)]
    doc = settings(server)
    assert (doc["company"], doc["mail_from_name"]) == ("Acked", "Acked Mail")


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
