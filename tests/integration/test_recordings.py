"""Recordings against the real server: a fake recorder (tests/tools/can_worker.py) takes a
recording job, uploads its files with the job's token and reports the artifact; the server
indexes it into records.db, gives the files the conference's recording scope, lists it in the
archive and lets members of the conference, not strangers, download it. Covers the schema of a
new and of an older records.db, repeated and refused reports, and a recording reported after its
conference gave up its tag: it stays with that conference, never with the tag's next holder;
a job id used again for another conference files a recording of its own."""
import asyncio
import json
import pathlib
import sqlite3
import sys
import time

import pytest

from frontend_server import Server, insert_user, seed_chat, wait_for
from test_admin_api import OWNER, SECRET, curl_json
from test_conference_tag_reuse import create_temp, join
from test_conference_ws import log_on
from test_storage import curl
from ws_client import access_token, run, tokens

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
from can_worker import CanWorker  # noqa: E402

TOKEN = "can-node-token-recordings-0123"
TAG = "room-1"
RECORDER = (2101, "Rec Service", "rec-svc", "unused-password", 0x1)
ALICE = (3001, "Alice", "alice", "alice-password")
BOB = (3002, "Bob", "bob", "bob-password")
CAROL = (3003, "Carol", "carol", "carol-password")  # holds another grant (0x400000)
ARCHIVIST = (3004, "Archie", "archie", "archie-password")  # recordings access alone
DAN = (3005, "Dan", "dan", "dan-password")  # no grants at all
EVE = (3006, "Eve", "eve", "eve-password")  # the one member of the second conference
ROOM_ID = 700
OTHER_TAG = "room-2"
OTHER_ROOM_ID = 701
SCHEMA = "meridvolta.recording.artifact.v1"
COLUMNS = ["id", "job_id", "conference_tag", "conference_session_id", "profile", "status",
           "started_at_ms", "ended_at_ms", "duration_ms", "output_dir", "report_blob_id",
           "report_url", "report_jsonl_blob_id", "report_jsonl_url", "manifest_blob_id",
           "manifest_url", "events_blob_id", "events_url", "artifact_json", "created_at",
           "updated_at", "conference_id"]


def make_server(make, env=None):
    now = int(time.time())

    def seed(db):
        insert_user(db, OWNER[0], OWNER[1], OWNER[2], OWNER[3], OWNER[0], OWNER[4])
        insert_user(db, *RECORDER[:4], RECORDER[0], RECORDER[4])
        seed_chat(db, (ALICE, BOB), 3000, ROOM_ID, "Recorded", TAG)
        insert_user(db, *CAROL, CAROL[0] - 3000, 0x400000)
        insert_user(db, *ARCHIVIST, ARCHIVIST[0] - 3000, 0x800000)
        insert_user(db, *DAN, DAN[0] - 3000, 0)
        seed_chat(db, (EVE,), 3000, OTHER_ROOM_ID, "Also recorded", OTHER_TAG)
        db.execute("insert into service_accounts (name, client_id, scopes, created_at) "
                   "values ('recorder', ?, '[\"storage:write\"]', ?)", (RECORDER[0], now))
    srv = make(seed=seed, env={"MV_JWT_SECRET": SECRET, "MV_CAN_SERVICE_TOKEN": TOKEN,
                               **(env or {})})
    # A run of each conference in progress, as its first join records it.
    with sqlite3.connect(srv.data / "stats.db") as db:
        for tag in (TAG, OTHER_TAG):
            db.execute("insert into conference_sessions (conference_tag, started_at, "
                       "last_activity_at) values (?, ?, ?)", (tag, now, now))
    db.close()
    return srv


@pytest.fixture
def server(seeded_server):
    srv = make_server(seeded_server)
    srv.workers = []
    yield srv
    for w in srv.workers:
        w.stop()


def records(server, sql, args=()):
    with sqlite3.connect(server.data / "records.db") as db:
        rows = db.execute(sql, args).fetchall()
    db.close()
    return rows


def scope_of(server, blob):
    with sqlite3.connect(server.data / "storage.db") as db:
        row = db.execute("select scope from blobs where id = ?", (blob,)).fetchone()
    db.close()
    return row[0] if row else None


def store(server, token, body):
    status, _, reply = curl(server, "POST", "/api/storage/blobs", token, data=body,
                            headers=["Content-Type: application/json"])
    assert status == 200, reply
    return json.loads(reply)["id"]


def artifact(job, session, report, files=(), ended=2000, **recording):
    rec = {"job_id": job, "conference_tag": TAG, "conference_session_id": session,
           "status": "stopped", "profile": "speaker", "started_at_ms": ended - 1000,
           "ended_at_ms": ended, "duration_ms": 1000}
    rec.update(recording)
    rec = {k: v for k, v in rec.items() if v is not None}
    return {"schema": SCHEMA, "recording": rec, "report_blob_id": report,
            "report_url": f"/api/storage/blobs/{report}",
            "files": [{"blob_id": f, "name": "track.webm"} for f in files]}


def submit_recording(server, owner, worker, job_id, tag=TAG):
    """(status, reply) of an administrator's submission of a recording job."""
    return curl_json(server, "POST", "admin_can_submit_job", token=owner,
                     body=json.dumps({"job_id": job_id, "job_type": "recording.start",
                                      "target_node_id": worker.node_id,
                                      "payload": {"conference_tag": tag}}))


def start_recording(server, owner, worker, job_id, tag=TAG):
    """An administrator's recording job of the conference under tag, taken by the worker: the
    access token and the conference session its payload carries."""
    status, reply = submit_recording(server, owner, worker, job_id, tag)
    assert status == 200, reply
    job = worker.wait_for(lambda f: f["type"] == "job" and f["job_id"] == job_id)
    assert job, worker.received()
    return job["payload"]["auth"]["access_token"], job["payload"]["conference_session_id"]


def archive(server, token):
    status, doc = curl_json(server, "GET", "recordings", token=token)
    return status, doc


def test_a_recorder_report_is_indexed_listed_and_readable_by_members(server):
    owner = tokens(server, OWNER[2], OWNER[3])[0]
    assert [r[1] for r in records(server, "pragma table_info(recordings)")] == COLUMNS
    assert f"Records database is ready (path: {server.data / 'records.db'})" in server.log
    rec = CanWorker(server.port, TOKEN, "rec-1", "recorder").start()
    other = CanWorker(server.port, TOKEN, "rec-2", "recorder").start()
    server.workers += [rec, other]
    alice = access_token(server, ALICE)

    token, session = start_recording(server, owner, rec, "job-1")
    report = store(server, token, b'{"speakers":2}')
    track = store(server, token, b"webm-bytes")
    chat = store(server, alice, b"alice's own file")
    first = artifact("job-1", session, report, [track], ended=2000)

    # Refused: a tag without a session, a file that is not the job's upload, and a link that
    # does not hold the job. None writes a row or changes a scope.
    rec.report("job-1", "artifact_ready", data=artifact("job-1", None, report))
    assert wait_for(lambda: "Cannot index recording artifact without conference_session_id "
                    f"(id: job-1, conference: {TAG})" in server.log), server.log
    rec.report("job-1", "artifact_ready", data=artifact("job-1", session, chat))
    assert wait_for(lambda: "stored object is not a finished upload of its job (id: job-1, "
                    f"blob_id: {chat})" in server.log), server.log
    other.report("job-1", "artifact_ready", data=first)
    assert wait_for(lambda: "CAN event ignored from a node not holding the job (node_id: rec-2"
                    in server.log)
    assert records(server, "select count(*) from recordings") == [(0,)]
    assert {scope_of(server, b) for b in (report, track)} == {"manual"}
    assert scope_of(server, chat) == "manual"

    rec.report("job-1", "artifact_ready", data=first)
    assert wait_for(lambda: "Recording artifact indexed (id: job-1" in server.log), server.log
    row = records(server, "select id, job_id, conference_tag, conference_session_id, "
                          "report_blob_id, artifact_json, updated_at from recordings")
    assert row[0][:5] == ("job-1", "job-1", TAG, session, report)
    assert json.loads(row[0][5]) == first
    assert scope_of(server, report) == scope_of(server, track) == f"recording:{TAG}"

    # The same artifact again, also with the job's completion: nothing changes. A link's
    # reports are handled in order, so the refusal that follows marks when they are done.
    rec.report("job-1", "artifact_ready", data=first)
    rec.report("job-1", "completed", data=first)
    rec.report("job-1", "artifact_ready", data=artifact("job-1", None, report))
    assert wait_for(lambda: server.log.count("Cannot index recording artifact without "
                                             "conference_session_id (id: job-1") == 2)
    assert records(server, "select updated_at, status from recordings") == [(row[0][6], "stopped")]
    assert server.log.count("Recording artifact indexed (id: job-1") == 1

    # A later recording is listed first.
    token, session = start_recording(server, owner, rec, "job-2")
    second = artifact("job-2", session, store(server, token, b"{}"), ended=5000)
    rec.report("job-2", "artifact_ready", data=second)
    assert wait_for(lambda: "Recording artifact indexed (id: job-2" in server.log), server.log

    status, doc = archive(server, owner)
    assert status == 200 and doc["ok"] is True, doc
    assert doc["db_path"] == str(server.data / "records.db")
    assert [r["id"] for r in doc["recordings"]] == ["job-2", "job-1"]
    listed = doc["recordings"][1]
    assert listed["artifact"] == first and listed["files"] == first["files"]
    assert (listed["conference_tag"], listed["ended_at_ms"], listed["status"]) == \
        (TAG, 2000, "stopped")
    carol = access_token(server, CAROL)
    cases = [
        # (who, token, status)
        ("recordings access alone", access_token(server, ARCHIVIST), 200),
        ("another grant only", carol, 403),
        ("no grant at all", alice, 401),
        ("no token", None, 401),
    ]
    for who, tok, expected in cases:
        status, doc = archive(server, tok)
        assert status == expected, (who, doc)

    # The files open to the conference's members and to nobody else.
    bob = access_token(server, BOB)
    for who, tok, expected in (("member", alice, 200), ("other member", bob, 200),
                               ("stranger", carol, 403)):
        status, _, body = curl(server, "GET", f"/api/storage/blobs/{track}", tok)
        assert status == expected, (who, body)
        if expected == 200:
            assert body == b"webm-bytes"


# How the conference gives up its tag while its recorder is still at work: the administration
# route and its body, and where the conference's recordings are found afterwards (None: under a
# key of their own that no conference can hold, beside the tag).
FREED = [
    ("deleted", "admin_delete_conference", {"id": ROOM_ID}, None),
    ("renamed", "admin_save_conference",
     {"id": ROOM_ID, "name": "Recorded", "tag": "room-1b", "founder_id": ALICE[0]},
     "room-1b"),
]


@pytest.mark.parametrize("how,route,body,moved_to", FREED, ids=[c[0] for c in FREED])
def test_a_recording_reported_after_its_tag_was_freed_stays_with_its_conference(
        server, how, route, body, moved_to):
    owner = tokens(server, OWNER[2], OWNER[3])[0]
    rec = CanWorker(server.port, TOKEN, "rec-1", "recorder").start()
    server.workers.append(rec)
    # A recording of the conference indexed while it held the tag.
    token, session = start_recording(server, owner, rec, "job-0")
    early = store(server, token, b"early-track")
    rec.report("job-0", "artifact_ready", data=artifact("job-0", session, early, [early]))
    assert wait_for(lambda: "Recording artifact indexed (id: job-0" in server.log), server.log
    rec.report("job-0", "completed")
    # The next one uploads during the meeting and reports after the tag went to somebody else.
    token, session = start_recording(server, owner, rec, "job-1")
    track = store(server, token, b"late-track")
    status, reply = curl_json(server, "POST", route, token=owner, body=json.dumps(body))
    assert status == 200, reply

    async def go():
        # Dan, who holds no grant, makes his own conference under the freed tag and stays in it
        # while the recorder reports.
        dan = await log_on(server.port, DAN)
        assert await create_temp(dan, TAG) == TAG
        assert await join(dan, TAG) == 1
        await asyncio.to_thread(rec.report, "job-1", "artifact_ready",
                                data=artifact("job-1", session, track, [track]))
        assert await asyncio.to_thread(
            wait_for, lambda: "Recording artifact indexed (id: job-1" in server.log), server.log
        readers = {}
        for who, user in (("dan", DAN), ("bob", BOB), ("archie", ARCHIVIST)):
            tok = await asyncio.to_thread(access_token, server, user)
            readers[who] = (await asyncio.to_thread(
                curl, server, "GET", f"/api/storage/blobs/{track}", tok))[0]
        await dan.close()
        return readers

    readers = run(go())
    # Never the tag's next holder's; a member of the renamed conference still reads it.
    assert readers == {"dan": 403, "bob": 403 if moved_to is None else 200, "archie": 200}, \
        (how, readers)
    place = dict(records(server, "select id, conference_tag from recordings"))
    # The late recording lies where the conference's earlier one went.
    assert place["job-1"] == place["job-0"], place
    if moved_to is None:
        assert place["job-0"].startswith(TAG + "#"), place
    else:
        assert place["job-0"] == moved_to, place
    assert scope_of(server, track) == scope_of(server, early) == f"recording:{place['job-1']}"
    assert records(server, "select conference_id from recordings where id = 'job-1'") == \
        [(ROOM_ID,)]


# How the first job of an id is let go before the id is submitted again: a restart (jobs live in
# memory), or its finished lifetime running out in the same process.
LET_GO = [("restart", {}), ("expired", {"MV_CAN_FINISHED_JOB_TTL_SEC": "1"})]


@pytest.mark.parametrize("how,env", LET_GO, ids=[c[0] for c in LET_GO])
def test_a_job_id_used_again_for_another_conference_files_its_own_recording(
        seeded_server, how, env):
    server = make_server(seeded_server, env)
    workers = []
    try:
        owner = tokens(server, OWNER[2], OWNER[3])[0]
        rec = CanWorker(server.port, TOKEN, "rec-1", "recorder").start()
        workers.append(rec)
        token, session = start_recording(server, owner, rec, "weekly-rec")
        first = store(server, token, b"first-track")
        rec.report("weekly-rec", "artifact_ready",
                   data=artifact("weekly-rec", session, first, [first]))
        assert wait_for(lambda: "Recording artifact indexed (id: weekly-rec" in server.log), \
            server.log
        rec.report("weekly-rec", "completed")

        if how == "restart":
            rec.stop()
            code, _ = server.stop()
            assert code == 0
            server.start()
            # The start closed the runs left open; the second conference meets again.
            now = int(time.time())
            with sqlite3.connect(server.data / "stats.db") as db:
                db.execute("insert into conference_sessions (conference_tag, started_at, "
                           "last_activity_at) values (?, ?, ?)", (OTHER_TAG, now, now))
            db.close()
            owner = tokens(server, OWNER[2], OWNER[3])[0]
            rec = CanWorker(server.port, TOKEN, "rec-1", "recorder").start()
            workers.append(rec)
        else:
            # The finished job is let go once its lifetime is over; until then the id is taken.
            assert wait_for(lambda: submit_recording(server, owner, rec, "weekly-rec",
                                                     OTHER_TAG)[0] == 200, timeout=15)
        if how == "restart":
            token, session = start_recording(server, owner, rec, "weekly-rec", OTHER_TAG)
        else:
            job = rec.wait_for(lambda f: f["type"] == "job" and
                               f["payload"]["conference_tag"] == OTHER_TAG)
            assert job, rec.received()
            token = job["payload"]["auth"]["access_token"]
            session = job["payload"]["conference_session_id"]
        second = store(server, token, b"second-track")
        rec.report("weekly-rec", "artifact_ready",
                   data=artifact("weekly-rec", session, second, [second],
                                 conference_tag=OTHER_TAG))
        assert wait_for(lambda: server.log.count("Recording artifact indexed (id: weekly-rec")
                        == 2), server.log

        # Each conference's member reads his own conference's recording and not the other's.
        reads = {}
        for who, user in (("alice", ALICE), ("eve", EVE)):
            tok = access_token(server, user)
            for name, blob in (("first", first), ("second", second)):
                reads[(who, name)] = curl(server, "GET", f"/api/storage/blobs/{blob}", tok)[0]
        assert reads == {("alice", "first"): 200, ("alice", "second"): 403,
                         ("eve", "first"): 403, ("eve", "second"): 200}, (how, reads)
        assert (scope_of(server, first), scope_of(server, second)) == \
            (f"recording:{TAG}", f"recording:{OTHER_TAG}")
        assert sorted(records(server, "select id, conference_tag, conference_id from "
                                      "recordings")) == \
            [("weekly-rec", TAG, ROOM_ID), ("weekly-rec", OTHER_TAG, OTHER_ROOM_ID)]
    finally:
        for w in workers:
            w.stop()


def test_an_older_records_file_gains_the_session_column(tmp_path):
    from conftest import MVSERVER
    srv = Server(MVSERVER, tmp_path)
    srv.data.mkdir(parents=True)
    with sqlite3.connect(srv.data / "records.db") as db:
        db.execute("create table recordings (id text not null primary key, job_id text not null "
                   "default '', conference_tag text not null default '', artifact_json text not "
                   "null default '{}', created_at integer not null default 0, updated_at "
                   "integer not null default 0)")
        db.execute("insert into recordings (id, conference_tag, artifact_json) values "
                   "('old-1', 'room-9', '{\"a\":1}'), ('old-2', 'room-8', '{}')")
    db.close()
    srv.start()
    try:
        columns = [r[1] for r in records(srv, "pragma table_info(recordings)")]
        assert "conference_session_id" in columns and "conference_id" in columns
        # Keyed anew by the job, its conference and the run recorded, every row kept.
        key = sorted((r[5], r[1]) for r in records(srv, "pragma table_info(recordings)") if r[5])
        assert [name for _, name in key] == ["id", "conference_id", "conference_session_id"]
        assert records(srv, "select id, conference_tag, conference_session_id, artifact_json "
                            "from recordings order by id") == \
            [("old-1", "room-9", 0, '{"a":1}'), ("old-2", "room-8", 0, "{}")]
        # Its rows count in the start-up check of recording scopes.
        assert "Recording artifact storage scopes verified (recordings: 2)" in srv.log
    finally:
        code, _ = srv.stop()
    assert code == 0
