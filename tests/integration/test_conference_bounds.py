"""What one user may hold of conferences, against the real server: temporary conferences are
capped per user, one that nobody is in goes when its creator logs off or when it has stood idle,
and gives its tag up to a stored conference; names, logins, tags, descriptions and the texts of
partner rooms that the administration API, a client or a partner stores are bounded in length
and hold no NUL byte."""
import asyncio
import json
import sqlite3
import time

import pytest

from frontend_server import seed_rows, wait_for
from test_admin_api import OWNER, SECRET, curl_json
from test_conference_ws import log_on
from test_partner_rooms import SECRET_A, partner_server, service_token
from test_partner_rooms import conference as conference_row
from test_partner_rooms import curl as partner_curl
import ws_client
from ws_client import run, tokens

ALICE = (4001, "Alice", "alice", "alice-password", 4001, 1)  # may create conferences
BOB = (4002, "Bob", "bob", "bob-password", 4002, 1)
CAROL = (4003, "Carol", "carol", "carol-password", 4003, 0)
PER_USER = 3
STORED_PER_USER = 2
MAX_SCHEDULE = 3
MAX_MEMBERS = 2
IDLE_SEC = 2
MAX_TAG, MAX_NAME = 128, 256  # the defaults


def start(seeded_server, idle_sec=None, conferences=()):
    env = {"MV_JWT_SECRET": SECRET, "MV_CONFERENCE_MAX_TEMP_PER_USER": str(PER_USER),
           "MV_CONFERENCE_MAX_PER_USER": str(STORED_PER_USER),
           "MV_CONFERENCE_MAX_SCHEDULE_ENTRIES": str(MAX_SCHEDULE),
           "MV_CONFERENCE_MAX_MEMBERS": str(MAX_MEMBERS)}
    if idle_sec:
        env["MV_CONFERENCE_TEMP_IDLE_SEC"] = str(idle_sec)
    srv = seeded_server(
        seed=lambda db: seed_rows(db, users=[OWNER[:4] + (OWNER[0], OWNER[4]), ALICE, BOB,
                                             CAROL], conferences=conferences),
        env=env)
    srv.owner = tokens(srv, OWNER[2], OWNER[3])[0]
    return srv


@pytest.fixture
def server(seeded_server):
    """Temporary conferences idle for the default time (600 s) before they go."""
    return start(seeded_server)


@pytest.fixture
def short_idle_server(seeded_server):
    return start(seeded_server, IDLE_SEC)


def post(server, route, body):
    return curl_json(server, "POST", route, token=server.owner, body=json.dumps(body))


def rows(server, sql, *args):
    with sqlite3.connect(server.main_db) as db:
        found = db.execute(sql, args).fetchall()
    db.close()
    return found


async def create_temp(client, tag):
    """The tag the server answers with: the tag itself when made (or already the client's),
    empty when refused."""
    await client.send("create_temp_conference", {"tag": tag})
    return (await client.expect("create_temp_conference"))["tag"]


async def join(client, tag):
    await client.send("connect_to_conference_request", {"tag": tag})
    return (await client.expect("connect_to_conference_response"))["result"]


def test_temporary_conferences_are_capped_per_user_and_bounded_in_tag_length(server):
    async def go():
        alice, bob = [await log_on(server.port, u) for u in (ALICE, BOB)]
        made = {}
        for i in range(PER_USER + 2):
            made[f"a{i}"] = await create_temp(alice, f"a{i}")
        # Her own conference is answered again without counting twice; another user has
        # places of his own.
        made["a0 again"] = await create_temp(alice, "a0")
        made["bob's first"] = await create_temp(bob, "b0")
        made["longest tag"] = await create_temp(bob, "t" * MAX_TAG)
        made["tag one byte over"] = await create_temp(bob, "u" * (MAX_TAG + 1))
        made["1 MB tag"] = await create_temp(bob, "v" * (1 << 20))
        # A conference she is in stays hers and still counts.
        assert await join(alice, "a0") == 1
        made["still capped"] = await create_temp(alice, "a9")
        for c in (alice, bob):
            await c.ws.close()
        return made
    made = run(go())
    assert made == {"a0": "a0", "a1": "a1", "a2": "a2", "a3": "", "a4": "",
                    "a0 again": "a0", "bob's first": "b0", "longest tag": "t" * MAX_TAG,
                    "tag one byte over": "", "1 MB tag": "", "still capped": ""}, {
        k: v[:20] for k, v in made.items()}
    assert wait_for(lambda: "may not create temp conference a3: it holds the most temp "
                    "conferences" in server.log, timeout=10)


def test_an_unused_temporary_conference_goes_at_logoff_or_when_idle_and_a_used_one_stays(
        short_idle_server):
    server = short_idle_server

    async def go():
        alice, bob, carol = [await log_on(server.port, u) for u in (ALICE, BOB, CAROL)]
        # Carol sits in hers; Alice's is never joined; Bob logs off from his.
        assert await create_temp(carol, "busy") == "busy"
        assert await join(carol, "busy") == 1
        assert await create_temp(alice, "idle") == "idle"
        assert await create_temp(bob, "left") == "left"
        await bob.send("disconnect", {})
        for line in ("temp conference left of client 4002 removed: its creator has left",
                     "temp conference idle of client 4001 removed: nobody joined it in time"):
            # Polled off the loop, so that the clients' connections stay served meanwhile.
            assert await asyncio.to_thread(wait_for, lambda: line in server.log, 30), line
        # The tags are free again; the one Carol is in is not.
        taken = {tag: await create_temp(alice, tag) for tag in ("left", "idle", "busy")}
        for c in (alice, carol):
            await c.ws.close()
        return taken
    taken = run(go())
    assert taken == {"left": "left", "idle": "idle", "busy": ""}, taken
    assert "temp conference busy" not in server.log


def test_a_stored_conference_takes_the_tag_of_an_empty_temporary_one(server):
    async def go():
        alice, carol = [await log_on(server.port, u) for u in (ALICE, CAROL)]
        for tag in ("squat", "squat2", "occupied"):
            assert await create_temp(carol, tag) == tag
        assert await join(carol, "occupied") == 1
        admin = {tag: post(server, "admin_save_conference",
                           {"name": "Board", "tag": tag, "founder_id": ALICE[0]})
                 for tag in ("squat", "occupied")}
        await alice.send("conference_update_request", {"action": 1, "conference": {
            "id": 0, "tag": "squat2", "name": "Own", "founder_id": ALICE[0], "members": []}})
        by_client = await alice.expect("conference_update_response")
        # The stored conference is the one joined under the tag now.
        joined = await join(alice, "squat")
        for c in (alice, carol):
            await c.ws.close()
        return admin, by_client, joined
    admin, by_client, joined = run(go())
    assert admin["squat"][0] == 200, admin
    assert admin["occupied"] == (400, {"message": "Conference tag already exists",
                                       "result": 400}), admin
    assert by_client["result"] == 1, by_client
    assert joined == 1
    assert sorted(r[0] for r in rows(server, "select tag from conferences")) == [
        "squat", "squat2"]


def test_names_logins_and_tags_are_bounded_and_hold_no_nul(server):
    long_name, long_tag = "n" * (MAX_NAME + 1), "t" * (MAX_TAG + 1)
    conference = {"name": "Room", "tag": "room", "founder_id": ALICE[0]}
    user = {"name": "Dora", "login": "dora", "password": "Dora-password-1"}
    group = {"name": "Sales", "tag": "sales"}
    cases = [
        ("admin_save_conference", {**conference, "name": long_name},
         "Conference name is too long (at most 256 bytes)"),
        ("admin_save_conference", {**conference, "name": "Ro\u0000om"},
         "Conference name holds a NUL byte"),
        ("admin_save_conference", {**conference, "tag": long_tag},
         "Conference tag is too long (at most 128 bytes)"),
        ("admin_save_conference", {**conference, "tag": "t" * (1 << 20)},
         "Conference tag is too long (at most 128 bytes)"),
        ("admin_save_user", {**user, "name": long_name},
         "User name is too long (at most 256 bytes)"),
        ("admin_save_user", {**user, "name": "Do\u0000ra"}, "User name holds a NUL byte"),
        ("admin_save_user", {**user, "login": "l" * (MAX_TAG + 1)},
         "User login is too long (at most 128 bytes)"),
        ("admin_save_user", {**user, "login": "do\u0000ra"}, "User login holds a NUL byte"),
        ("admin_save_user", {"id": ALICE[0], "name": "n" * (1 << 20)},
         "User name is too long (at most 256 bytes)"),
        ("admin_save_group", {**group, "name": long_name},
         "Group name is too long (at most 256 bytes)"),
        ("admin_save_group", {**group, "tag": long_tag},
         "Group tag is too long (at most 128 bytes)"),
        ("admin_save_group", {**group, "tag": "sa\u0000les"}, "Group tag holds a NUL byte"),
    ]
    # The directory commands of the same API refuse alike, in their own reply record.
    commands = [
        ("create_user", {**user, "login": "l" * (MAX_TAG + 1)},
         "User login is too long (at most 128 bytes)"),
        ("edit_user", {"id": ALICE[0], "name": "n" * (1 << 20)},
         "User name is too long (at most 256 bytes)"),
        ("create_group", {**group, "name": "Sa\u0000les"}, "Group name holds a NUL byte"),
    ]
    before = [rows(server, f"select * from {t} order by id")
              for t in ("conferences", "clients", "groups")]
    for route, body, message in cases:
        assert post(server, route, body) == (400, {"message": message, "result": 400}), (
            route, message)
    for route, body, message in commands:
        assert post(server, route, body) == (400, {"code": 400, "message": message}), (
            route, message)
    assert [rows(server, f"select * from {t} order by id")
            for t in ("conferences", "clients", "groups")] == before

    # At the limits, everything is stored.
    for route, body in (("admin_save_conference", {**conference, "name": "n" * MAX_NAME,
                                                   "tag": "t" * MAX_TAG}),
                        ("admin_save_user", {**user, "name": "n" * MAX_NAME,
                                             "login": "l" * MAX_TAG}),
                        ("admin_save_group", {"name": "n" * MAX_NAME, "tag": "t" * MAX_TAG})):
        status, doc = post(server, route, body)
        assert status == 200, (route, doc)

    # A client's own conference is held to the same bounds.
    async def go():
        alice = await log_on(server.port, ALICE)
        answers = []
        for name, tag in ((long_name, "mine"), ("Mine", long_tag), ("Mine", "mine")):
            await alice.send("conference_update_request", {"action": 1, "conference": {
                "id": 0, "tag": tag, "name": name, "founder_id": ALICE[0], "members": []}})
            answers.append((await alice.expect("conference_update_response"))["result"])
        await alice.ws.close()
        return answers
    assert run(go()) == [0, 0, 1]


MAX_PROFILE_FIELD, MAX_USER_RECORD, MAX_AVATAR = 1024, 4096, 524288  # the defaults
# A conference stored before its description had a bound.
LEGACY = {"id": 77, "founder_id": CAROL[0], "name": "Old", "tag": "old", "type": 1,
          "descr": "o" * (8 * MAX_PROFILE_FIELD)}
DORA = (4004, "Dora", "dora", "dora-password", 4004, 1 | 0x1000000)  # may create groups
USER_FIELDS = [("name", "User name", MAX_NAME), ("login", "User login", MAX_TAG)] + [
    (key, what, MAX_PROFILE_FIELD) for key, what in (
        ("position", "User position"), ("phone", "User phone"), ("email", "User e-mail"),
        ("bio", "User bio"), ("birth_date", "User birth date"), ("gender", "User gender"),
        ("digital_footprint", "User digital footprint"))]
GROUP_FIELDS = [("name", "Group name", MAX_NAME), ("tag", "Group tag", MAX_TAG)]


def over_and_nul(fields):
    """(key, text, refusal) for one byte over each field's bound and for a NUL in it."""
    for key, what, most in fields:
        yield key, "x" * (most + 1), f"{what} is too long (at most {most} bytes)"
        yield key, "x\u0000y", f"{what} holds a NUL byte"


def test_every_user_and_group_field_has_one_bound_on_every_path(seeded_server):
    def seed(db):
        seed_rows(db, users=[OWNER[:4] + (OWNER[0], OWNER[4]), ALICE, DORA])
        # A member of the main group, where she may make groups of her own.
        db.execute("insert into client_groups (client_id, group_id) values (?, 1)", (DORA[0],))
        db.execute("delete from enterprise where key = 'allow_register_on_client'")
        db.execute("insert into enterprise (key, value) values ('allow_register_on_client', '1')")
    server = seeded_server(seed=seed, env={"MV_JWT_SECRET": SECRET})
    server.owner = tokens(server, OWNER[2], OWNER[3])[0]
    tables = ("clients", "groups")
    before = [rows(server, f"select * from {t} order by id") for t in tables]

    # A client request: the frame's name and body, and the name of its answer.
    def user_update(action, body):
        return "user_update_request", {"action": action, **body}, "user_update_response"

    def group_create(body):
        group = {"id": 0, "name": "Club", "tag": "club", "password": "", "parent_id": 1, **body}
        return "group_update_request", {"action": 1, "group": group}, "group_update_response"

    async def answer_of(client, request):
        name, body, answer = request
        await client.send(name, body)
        return await client.expect(answer)

    # Each row: the path, the request, the answer it must give.
    refusals = []
    for key, text, why in over_and_nul(USER_FIELDS):
        refusals.append(("client edit", key, user_update(2, {key: text}), (7, why)))
        refusals.append(("admin save", key, ("admin_save_user", {"id": DORA[0], key: text}),
                         (400, why)))
        if key in ("name", "login"):
            regist = {"name": "Eve", "login": "eve", "password": "Eve-password-1", key: text}
            refusals.append(("client registration", key, user_update(1, regist), (7, why)))
            # The directory commands of the API and its open registration write these two.
            refusals.append(("admin create", key, ("create_user", regist), (400, why)))
            refusals.append(("admin edit", key, ("edit_user", {"id": DORA[0], key: text}),
                             (400, why)))
            refusals.append(("open registration", key, ("register_user", regist), (400, why)))
    for key, text, why in over_and_nul(GROUP_FIELDS):
        refusals.append(("client group create", key, group_create({key: text}), (4, None)))
        refusals.append(("admin save", key, ("admin_save_group",
                                              {"name": "Club", "tag": "club", key: text}),
                         (400, why)))
        refusals.append(("admin create", key, ("create_group",
                                                {"name": "Club", "tag": "club", key: text}),
                         (400, why)))
        refusals.append(("admin edit", key, ("edit_group",
                                              {"id": 1, "name": "Club", "tag": "club", key: text}),
                         (400, why)))
    # An outside system's id, which only the directory commands write, is held as a tag.
    for text, why in (("g" * (MAX_TAG + 1), f"guid is too long (at most {MAX_TAG} bytes)"),
                      ("g\u0000id", "guid holds a NUL byte")):
        user = {"name": "Eve", "login": "eve", "password": "Eve-password-1", "guid": text}
        group = {"name": "Club", "tag": "club", "guid": text}
        refusals += [
            ("admin create", "guid", ("create_user", user), (400, "User " + why)),
            ("admin edit", "guid", ("edit_user", {"id": DORA[0], "guid": text}),
             (400, "User " + why)),
            ("admin create", "guid", ("create_group", group), (400, "Group " + why)),
            ("admin edit", "guid", ("edit_group", {"id": 1, **group}), (400, "Group " + why)),
        ]
    # The avatar has its own bound, by size alone.
    avatar, too_large = "a" * (MAX_AVATAR + 1), f"Avatar too large (at most {MAX_AVATAR} bytes)"
    refusals.append(("client edit", "avatar", user_update(2, {"avatar": avatar}), (7, too_large)))
    refusals.append(("admin save", "avatar", ("admin_save_user", {"id": DORA[0], "avatar": avatar}),
                     (400, too_large)))
    # Each field within its bound, together past the record's.
    whole = {"gender": "x", **{k: "x" * MAX_PROFILE_FIELD for k in ("position", "phone",
                                                                     "email", "bio")}}
    record = f"User record is too long (at most {MAX_USER_RECORD} bytes)"
    refusals.append(("client edit", "record", user_update(2, whole), (7, record)))
    refusals.append(("admin save", "record", ("admin_save_user", {"id": DORA[0], **whole}),
                     (400, record)))

    async def go():
        dora = await log_on(server.port, DORA)
        got = []
        for path, key, request, want in refusals:
            if path.startswith("client"):
                answer = await answer_of(dora, request)
                got.append((answer["result"], answer.get("message") if want[1] else None))
            else:
                status, doc = post(server, *request[:2])
                got.append((status, doc.get("message")))
        # At the bounds, every path stores.
        at_bounds = {"bio": "b" * MAX_PROFILE_FIELD, "name": "n" * MAX_NAME,
                     "login": "l" * MAX_TAG, "current_password": DORA[3]}
        stored = [(await answer_of(dora, user_update(2, at_bounds)))["result"],
                  (await answer_of(dora, group_create(
                      {"name": "g" * MAX_NAME, "tag": "t" * MAX_TAG})))["result"]]
        await dora.ws.close()
        return got, stored
    got, stored = run(go())
    assert [(p, k, g) for (p, k, _, want), g in zip(refusals, got) if g != want] == []
    assert stored == [1, 1], stored
    # Only what was taken is stored: Dora's record as the edit at the bounds left it, no new
    # account, one new group.
    assert rows(server, "select name, login, coalesce(position, ''), coalesce(bio, '') "
                "from clients where id = ?", DORA[0]) == [
        ("n" * MAX_NAME, "l" * MAX_TAG, "", "b" * MAX_PROFILE_FIELD)]
    after = [rows(server, f"select id from {t} order by id") for t in tables]
    assert after[0] == [(r[0],) for r in before[0]], "a refused registration was stored"
    assert len(after[1]) == len(before[1]) + 1, "a refused group was stored"


def test_stored_conferences_are_bounded_per_founder_and_schedules_in_length(server):
    """Every path that stores a conference for a founder counts what he already founds; a
    conference already his is still edited, and a schedule past the bound stores nothing."""
    too_many = (400, {"message": "Founder holds the most conferences a user may (at most 2)",
                      "result": 400})

    def save(body):
        return post(server, "admin_save_conference", body)

    async def by_client(tag):
        alice = await log_on(server.port, ALICE)
        await alice.send("conference_update_request", {"action": 1, "conference": {
            "id": 0, "tag": tag, "name": "Own", "founder_id": ALICE[0], "members": []}})
        result = (await alice.expect("conference_update_response"))["result"]
        await alice.ws.close()
        return result

    first = save({"name": "A1", "tag": "a1", "founder_id": ALICE[0]})
    assert first[0] == 200, first
    assert run(by_client("a2")) == 1
    bob_room = save({"name": "B1", "tag": "b1", "founder_id": BOB[0]})
    assert bob_room[0] == 200, bob_room
    schedule = [{"time": 100 + i, "week_days": 2, "duration": 60}
                for i in range(MAX_SCHEDULE + 1)]
    cases = [
        ("administrator creates for her", {"name": "A3", "tag": "a3", "founder_id": ALICE[0]},
         too_many),
        ("handed over to her", {"id": bob_room[1]["conference_id"], "name": "B1", "tag": "b1",
                                "founder_id": ALICE[0]}, too_many),
        ("schedule one entry over", {"name": "B2", "tag": "b2", "founder_id": BOB[0],
                                     "schedule": schedule},
         (400, {"message": "Conference schedule holds too many entries (at most 3)",
                "result": 400})),
    ]
    before = rows(server, "select * from conferences order by id")
    assert {name: save(body) for name, body, _ in cases} == {
        name: answer for name, _, answer in cases}
    assert run(by_client("a3")) == 0
    assert rows(server, "select * from conferences order by id") == before
    assert rows(server, "select count(*) from conference_scheduler") == [(0,)]

    # What she founds is still edited; at the bound, a schedule is stored whole.
    edited = save({"id": first[1]["conference_id"], "name": "A1 renamed", "tag": "a1",
                   "founder_id": ALICE[0], "schedule": schedule[:MAX_SCHEDULE]})
    assert edited[0] == 200, edited
    assert rows(server, "select count(*) from conference_scheduler") == [(MAX_SCHEDULE,)]
    # A deleted conference no longer counts.
    deleted = post(server, "admin_delete_conference", {"id": first[1]["conference_id"]})
    assert deleted[0] == 200, deleted
    assert run(by_client("a4")) == 1
    assert wait_for(lambda: "not stored: user 4001 Founder holds the most conferences" in
                    server.log, timeout=10)


def test_members_of_a_stored_conference_are_bounded_on_every_path(server):
    """The administration API's member list, a client's save and a client's joining of a list
    all pass one bound: past it nothing is stored, and each path refuses as it refuses bad
    input."""
    made = post(server, "admin_save_conference", {"name": "M", "tag": "m1", "founder_id": BOB[0]})
    assert made[0] == 200, made
    cid = made[1]["conference_id"]

    def set_members(ids):
        return post(server, "admin_save_conference_members",
                    {"conference_id": cid, "members": [{"id": i} for i in ids]})

    def members_of(conference):
        return rows(server, "select client_id from conference_clients where conference_id = ? "
                            "order by rank", conference)

    async def client_saves(ids):
        alice = await log_on(server.port, ALICE)
        await alice.send("conference_update_request", {"action": 1, "conference": {
            "id": 0, "tag": f"own{len(ids)}", "name": "Own", "founder_id": ALICE[0],
            "members": [{"id": i} for i in ids]}})
        answer = await alice.expect("conference_update_response")
        await alice.ws.close()
        return answer

    async def founder_joins():
        bob = await log_on(server.port, BOB)
        join = {"action": 4, "conference": {"id": 0, "tag": "m1"}}
        await bob.send("conference_update_request", join)
        answer = await bob.expect("conference_update_response")
        await bob.ws.close()
        return answer["result"]

    too_many = (400, {"message": f"Conference holds too many members (at most {MAX_MEMBERS})",
                      "result": 400})
    assert set_members([ALICE[0], BOB[0], CAROL[0]]) == too_many
    assert members_of(cid) == []
    assert set_members([ALICE[0], CAROL[0]])[0] == 200
    assert members_of(cid) == [(ALICE[0],), (CAROL[0],)]
    # The list is full: even its founder is not added to it.
    assert run(founder_joins()) == 0
    assert members_of(cid) == [(ALICE[0],), (CAROL[0],)]

    over = run(client_saves([BOB[0], CAROL[0], ALICE[0]]))
    assert over["result"] == 0, over
    assert rows(server, "select count(*) from conferences where tag = 'own3'") == [(0,)]
    at = run(client_saves([BOB[0], CAROL[0]]))
    assert at["result"] == 1, at
    assert members_of(at["id"]) == [(BOB[0],), (CAROL[0],)]
    assert wait_for(lambda: "Conference holds too many members (at most 2)" in server.log,
                    timeout=10)


def test_a_conference_description_and_avatar_have_one_bound_on_every_path(seeded_server):
    """The administration API's create, edit and save with a schedule and a client's create and
    edit refuse one text per bound and store nothing; at the bound each stores; a row stored
    before the bound still lists whole."""
    server = start(seeded_server, conferences=[LEGACY])
    made = post(server, "admin_save_conference", {"name": "B", "tag": "b", "founder_id": BOB[0]})
    assert made[0] == 200, made
    bob_room = made[1]["conference_id"]

    async def client_save(action, conference):
        alice = await log_on(server.port, ALICE)
        await alice.send("conference_update_request", {"action": action, "conference": {
            "id": 0, "tag": "a", "name": "A", "founder_id": ALICE[0], "members": [],
            **conference}})
        answer = await alice.expect("conference_update_response")
        await alice.ws.close()
        return answer

    mine = run(client_save(1, {}))
    assert mine["result"] == 1, mine
    alice_room = mine["id"]

    description_over = f"Conference description is too long (at most {MAX_PROFILE_FIELD} bytes)"
    texts = [  # (admin key, client key, text, refusal)
        ("description", "descr", "d" * (MAX_PROFILE_FIELD + 1), description_over),
        ("description", "descr", "d" * (1 << 20), description_over),
        ("description", "descr", "d\u0000d", "Conference description holds a NUL byte"),
        ("avatar", "avatar", "a" * (MAX_AVATAR + 1),
         f"Avatar too large (at most {MAX_AVATAR} bytes)"),
    ]
    one_entry = [{"time": 100, "week_days": 2, "duration": 60}]
    cases = []  # (path, key, send, want)
    for admin_key, client_key, text, why in texts:
        refused = (400, {"message": why, "result": 400})
        for path, body in (
                ("admin create", {"name": "N", "tag": "n", "founder_id": BOB[0]}),
                ("admin edit", {"id": bob_room, "name": "B", "tag": "b", "founder_id": BOB[0]}),
                ("admin save with schedule", {"id": bob_room, "name": "B", "tag": "b",
                                              "founder_id": BOB[0], "schedule": one_entry})):
            cases.append((path, admin_key, lambda b={**body, admin_key: text}: post(
                server, "admin_save_conference", b), refused))
        for path, action, conference in (("client create", 1, {"tag": "a2"}),
                                         ("client edit", 2, {"id": alice_room})):
            cases.append((path, client_key, lambda a=action, c={**conference, client_key: text}:
                          run(client_save(a, c))["result"], 0))

    tables = ("conferences", "conference_scheduler")
    before = [rows(server, f"select * from {t} order by 1") for t in tables]
    got = [(path, key, send()) for path, key, send, _ in cases]
    assert [(p, k, g) for (p, k, g), (*_, want) in zip(got, cases) if g != want] == []
    assert [rows(server, f"select * from {t} order by 1") for t in tables] == before

    # At the bounds, every path stores what it was given.
    at = {"d": "d" * MAX_PROFILE_FIELD, "a": "a" * MAX_AVATAR}
    saved = post(server, "admin_save_conference", {"id": bob_room, "name": "B", "tag": "b",
                                                   "founder_id": BOB[0], "description": at["d"],
                                                   "avatar": at["a"]})
    assert saved[0] == 200, saved
    edited = run(client_save(2, {"id": alice_room, "descr": at["d"], "avatar": at["a"]}))
    assert edited["result"] == 1, edited
    assert rows(server, "select id, descr, avatar from conferences where id in (?, ?) order by id",
                bob_room, alice_room) == sorted([(bob_room, at["d"], at["a"]),
                                                 (alice_room, at["d"], at["a"])])

    # What was stored before the bound is neither cut nor hidden.
    status, doc = curl_json(server, "GET", "admin_conferences?conference_id=77",
                            token=server.owner)
    assert status == 200, doc
    assert [c["description"] for c in doc["conferences"]] == [LEGACY["descr"]]

    async def founder_list():
        carol = await ws_client.log_on(server.port, CAROL)  # the logon's list kept
        listed = await carol.expect("conferences_list",
                                    lambda b: any(c.get("id") == LEGACY["id"] for c in b))
        await carol.ws.close()
        return [c["descr"] for c in listed if c.get("id") == LEGACY["id"]]
    assert run(founder_list()) == [LEGACY["descr"]]
    # A save that leaves such a description as it is stores; a new long one is refused.
    legacy = {"id": LEGACY["id"], "name": "Old renamed", "tag": "old", "founder_id": CAROL[0]}
    assert post(server, "admin_save_conference", {**legacy, "description": LEGACY["descr"] + "o"}
                ) == (400, {"message": description_over, "result": 400})
    kept = post(server, "admin_save_conference", {**legacy, "description": LEGACY["descr"]})
    assert kept[0] == 200, kept
    assert rows(server, "select name, descr from conferences where id = ?", LEGACY["id"]) == [
        ("Old renamed", LEGACY["descr"])]


def test_partner_room_texts_have_one_bound_on_create_and_update(seeded_server):
    """A partner's room create and update refuse one text per bound with the route's own 400
    and store nothing of the request; at the bounds both store."""
    server = partner_server(seeded_server)
    token = service_token(server, "lms-a", SECRET_A)
    status, base = partner_curl(server, "PUT", "rooms/base", token=token,
                                body={"title": "Base", "description": "Plain"})
    assert status == 200, base

    room_fields = [("teacher", "Teacher display_name", MAX_NAME),
                   ("student", "Student display_name", MAX_NAME),
                   ("starts_at", "Room starts_at", MAX_TAG), ("ends_at", "Room ends_at", MAX_TAG)]

    def member(key, text):
        return {key: {"display_name": text}} if key in ("teacher", "student") else {key: text}

    cases = []  # (path, key, method, route, body, refusal)
    for key, text, why in over_and_nul(room_fields):
        cases.append(("create", key, "PUT", "rooms/new", {"title": "New", **member(key, text)},
                      why))
        cases.append(("update", key, "PATCH", "rooms/base", member(key, text), why))
    # The description is the conference's, held as every conference save holds it.
    for key, text, why in over_and_nul(
            [("description", "Conference description", MAX_PROFILE_FIELD)]):
        cases.append(("create", key, "PUT", "rooms/new", {"title": "New", key: text}, why))

    def counts():
        with sqlite3.connect(server.data / "integration.db") as idb:
            n = idb.execute("select count(*) from rooms").fetchone()
        idb.close()
        return n, rows(server, "select count(*) from conferences")

    before = counts()
    got = [(path, key, partner_curl(server, method, route, token=token, body=body))
           for path, key, method, route, body, _ in cases]
    assert [(p, k, g) for (p, k, g), c in zip(got, cases)
            if g != (400, {"message": c[-1], "result": 400})] == []
    assert counts() == before
    assert partner_curl(server, "GET", "rooms/base", token=token) == (200, base)

    # At the bounds, both routes store.
    at = {"teacher": {"display_name": "t" * MAX_NAME}, "student": {"display_name": "s" * MAX_NAME},
          "starts_at": "b" * MAX_TAG, "ends_at": "e" * MAX_TAG}
    status, made = partner_curl(server, "PUT", "rooms/new", token=token, body={
        "title": "New", "description": "d" * MAX_PROFILE_FIELD, **at})
    assert status == 200, made
    assert conference_row(server, made["tag"])[2] == "d" * MAX_PROFILE_FIELD
    status, updated = partner_curl(server, "PATCH", "rooms/base", token=token, body=at)
    assert status == 200, updated
    assert (updated["teacher"], updated["student"], updated["starts_at"],
            updated["ends_at"]) == (at["teacher"], at["student"], at["starts_at"], at["ends_at"])

    # A room whose conference got a longer description before the bound is still renamed and
    # cancelled: those saves leave the description as it is.
    older = "o" * (8 * MAX_PROFILE_FIELD)
    with sqlite3.connect(server.main_db) as db:
        db.execute("update conferences set descr = ? where tag = ?", (older, made["tag"]))
    db.close()
    status, renamed = partner_curl(server, "PATCH", "rooms/new", token=token,
                                   body={"title": "Renamed"})
    assert status == 200, renamed
    status, cancelled = partner_curl(server, "POST", "rooms/new/cancel", token=token)
    assert status == 200 and cancelled["status"] == "cancelled", cancelled
    assert conference_row(server, made["tag"])[1:3] == ("Renamed", older)


JOINS_PER_MINUTE = 60  # the default, which this server keeps


def test_joins_past_the_default_bound_are_refused_with_result_4(server):
    """The server keeps its join bound as shipped: one user's joins of conferences past the
    default within a minute are answered with result 4, while joining again the conference the
    session is in is still answered, and the session stays where it was."""
    tags = ("jb1", "jb2")
    for tag in tags:
        made = post(server, "admin_save_conference", {"name": tag, "tag": tag,
                                                      "founder_id": ALICE[0]})
        assert made[0] == 200, made

    async def loop():
        alice = await log_on(server.port, ALICE)
        answers = [await join(alice, tags[i % 2]) for i in range(JOINS_PER_MINUTE + 1)]
        again = await join(alice, tags[(JOINS_PER_MINUTE - 1) % 2])  # the one she is in
        await alice.close()
        return answers, again

    started = time.monotonic()
    answers, again = run(loop())
    # All within the minute the bound counts, or the bound would rightly let more through.
    assert time.monotonic() - started < JOINS_PER_MINUTE, "too slow to reach the bound"
    assert answers[:JOINS_PER_MINUTE] == [1] * JOINS_PER_MINUTE, answers
    assert answers[JOINS_PER_MINUTE] == 4, answers
    assert again == 1
    assert wait_for(lambda: "joins too often" in server.log, timeout=10)
