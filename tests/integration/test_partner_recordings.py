"""Partner rooms record themselves, against the real server: the teacher's and the student's
joins start exactly one recording job on a recorder node and the teacher gets the moderator bit
and the room its layout; the recorder's artifact, reported twice, becomes one signed
"recording.ready" POST to the partner's HTTPS receiver (loopback, certificate from a test CA),
and the partner that created the room may read the recording's files while another may not.
A room belongs to its conference, not to its tag: once an administrator deletes the conference,
the room is closed and a new conference under the tag is no partner room (no role from a link,
no automatic recording, no reading for the partner), while the partner keeps its own earlier
recordings; once the conference is renamed, the room follows it."""
import asyncio
import base64
import json
import pathlib
import sqlite3
import subprocess
import sys
import time

import pytest

from frontend_server import finish, wait_for
from test_admin_api import OWNER, curl_json
from test_conference_tag_reuse import create_temp
from test_conference_tag_reuse import join as enter
from test_conference_ws import log_on
from test_partner_rooms import (ENABLED, JWT_SECRET, MODERATOR, PARTNER_A, PARTNER_B, PUBLIC,
                                SECRET_A, STUDENT, TEACHER, USERS, join, partner_accounts,
                                service_token)
from test_partner_rooms import curl as partner_curl
from test_storage import curl
from test_webhooks import Receiver, make_certificates, openssl_hmac
from ws_client import access_token, connect, connect_request, run, tokens

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tools"))
from can_worker import CanWorker  # noqa: E402

CAN_TOKEN = "can-node-token-partner-rec-0123"
RECORDER = (2101, "Rec Service", "rec-svc", "unused-password", 0x1)
HOOK_SECRET = "partner-hook-secret-0123456789"
SCHEMA = "meridvolta.recording.artifact.v1"
PARTNER_LAYOUT = 5
UMA = (3005, "Uma", "uma", "uma-password", 0)  # makes her own conferences
LAYOUT_ACTION = 11
SUBMITTED = "Partner conference automatic recording submitted (conference: {0}, external_id: {1})"


class LoopbackReceiver(Receiver):
    """The partner's receiver in the test's own network: it answers on loopback only."""
    def __init__(self, folder, cert, key):
        self.log = folder / "receiver.jsonl"
        self.log.write_text("")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", str(HERE / "webhook_receiver.py"), str(cert), str(key),
             str(self.log)], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())


def recorder_account(db):
    """The recorder's service account, which may write to the storage."""
    db.execute("insert into service_accounts (name, client_id, scopes, created_at) "
               "values ('recorder', ?, '[\"storage:write\"]', ?)",
               (RECORDER[0], int(time.time())))


def subscribe_to_recordings(srv, port):
    """The partners' accounts, partner A subscribed to recording.ready at the receiver on port."""
    partner_accounts(srv)
    with sqlite3.connect(srv.data / "integration.db") as idb:
        idb.execute("insert into webhook_subscriptions values "
                    "(?, ?, ?, '[\"recording.ready\"]', 1, 1, 1)",
                    (PARTNER_A[0], f"https://127.0.0.1:{port}/ok", HOOK_SECRET))
    idb.close()


@pytest.fixture
def setting(tmp_path, seeded_server):
    """The partner's receiver on loopback, and a server that may deliver to it."""
    ca, cert, key = make_certificates(tmp_path)
    receiver = LoopbackReceiver(tmp_path, cert, key)

    def partners(srv):
        subscribe_to_recordings(srv, receiver.port)
    try:
        srv = seeded_server(
            tmp_path / "server",
            users=USERS + [u[:4] + (u[0], u[4]) for u in (RECORDER, OWNER, UMA)],
            seed=recorder_account, prepare=partners, extra=ENABLED,
            env={"MV_JWT_SECRET": JWT_SECRET, "MV_CAN_SERVICE_TOKEN": CAN_TOKEN,
                 "SSL_CERT_FILE": str(ca), "MV_WEBHOOK_ALLOW_TEST_NETWORKS": "1"})
    except BaseException:
        receiver.stop()
        raise
    srv.workers = []
    try:
        yield srv, receiver
    finally:
        for w in srv.workers:
            w.stop()
        try:
            finish(srv)  # before the receiver, which it may still be delivering to
        finally:
            receiver.stop()


def integration_rows(server, sql, args=()):
    with sqlite3.connect(server.data / "integration.db") as db:
        rows = db.execute(sql, args).fetchall()
    db.close()
    return rows


async def join_for_layout(port, user, tag, join_token):
    """Joins like `join` and then reads until the layout notice that follows the answer;
    returns that layout, or None when none comes within a few seconds."""
    async with connect(port) as ws:
        await ws.send(connect_request(login=user[2], password=user[3]))
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                doc = json.loads(await asyncio.wait_for(ws.recv(), deadline - time.monotonic()))
            except asyncio.TimeoutError:
                return None
            if "connect_response" in doc:
                await ws.send(json.dumps({"connect_to_conference_request":
                                          {"tag": tag, "join_token": join_token}}))
            action = doc.get("member_action")
            if action and action.get("action") == LAYOUT_ACTION:
                return action.get("grants")
        return None


def store(server, token, body):
    status, _, reply = curl(server, "POST", "/api/storage/blobs", token, data=body,
                            headers=["Content-Type: application/json"])
    assert status == 200, reply
    return json.loads(reply)["id"]


def header(entry, name):
    return next(v for k, v in entry["headers"] if k.lower() == name.lower())


def test_joins_record_the_room_once_and_its_artifact_is_one_signed_webhook(setting):
    server, receiver = setting
    recorder = CanWorker(server.port, CAN_TOKEN, "rec-1", "recorder",
                         capabilities=["recording"]).start()
    server.workers.append(recorder)
    token_a = service_token(server, "lms-a", SECRET_A)
    status, room = partner_curl(server, "PUT", "rooms/course-rec", token=token_a,
                                body={"title": "Recorded lesson"})
    assert status == 200, room
    tag = room["tag"]
    teacher_link = room["teacher_join_url"].rsplit("/", 1)[1]
    student_link = room["student_join_url"].rsplit("/", 1)[1]

    answer, teacher_grants = asyncio.run(join(server.port, TEACHER, tag, teacher_link))
    assert answer["result"] == 1, answer
    assert teacher_grants is not None and teacher_grants & MODERATOR, teacher_grants
    answer, student_grants = asyncio.run(join(server.port, STUDENT, tag, student_link))
    assert answer["result"] == 1, answer
    assert not (student_grants or 0) & MODERATOR, student_grants
    # A join without a link still belongs to the room's recording.
    answer, _ = asyncio.run(join(server.port, STUDENT, tag, None))
    assert answer["result"] == 1, answer

    submitted = SUBMITTED.format(tag, "course-rec")
    assert wait_for(lambda: submitted in server.log), server.log
    job = recorder.wait_for(lambda f: f["type"] == "job")
    assert job, recorder.received()
    payload = job["payload"]
    assert (payload["conference_tag"], payload["external_id"], payload["scope"],
            payload["service_account"], payload["requested_by"]) == (
        tag, "course-rec", "partner_auto", "recorder", TEACHER[0]), job
    assert all(payload[k] is True for k in ("include_audio", "include_screen", "include_video",
                                            "storage_required")), payload
    # The room's live conference took the partner layout: a later joiner is told it.
    assert asyncio.run(join_for_layout(server.port, TEACHER, tag, teacher_link)) == \
        PARTNER_LAYOUT

    # The recorder uploads its report and reports the artifact twice.
    job_id = job["job_id"]
    upload = payload["auth"]["access_token"]
    report = store(server, upload, b'{"speakers":2}')
    artifact = {"schema": SCHEMA,
                "recording": {"job_id": job_id, "conference_tag": tag,
                              "conference_session_id": payload["conference_session_id"],
                              "profile": "speaker", "started_at_ms": 1000, "ended_at_ms": 4000,
                              "duration_ms": 3000},
                "report_blob_id": report, "report_url": f"/api/storage/blobs/{report}",
                "files": [{"blob_id": report, "url": f"/api/storage/blobs/{report}"}]}
    recorder.report(job_id, "artifact_ready", data=artifact)
    recorder.report(job_id, "artifact_ready", data=artifact)
    # A link's reports are handled in order: a refused one after them marks when both are done.
    unsessioned = dict(artifact["recording"])
    del unsessioned["conference_session_id"]
    recorder.report(job_id, "artifact_ready", data=dict(artifact, recording=unsessioned))
    assert wait_for(lambda: "Cannot index recording artifact without conference_session_id "
                    f"(id: {job_id}" in server.log), server.log
    assert server.log.count("Recording artifact indexed (id: " + job_id) == 1, server.log
    # Each join checked for the recording before its answer, all long before these reports:
    # exactly one job was submitted, and none refused.
    assert server.log.count(submitted) == 1, server.log
    assert "Partner conference automatic recording failed" not in server.log
    assert len(recorder.received("job")) == 1, recorder.received()
    assert wait_for(lambda: integration_rows(server, "select status from webhook_deliveries")
                    == [("delivered",)], timeout=30), receiver.entries()

    rows = integration_rows(server, "select client_id, event_type, event_key, status "
                                    "from webhook_deliveries")
    assert rows == [(PARTNER_A[0], "recording.ready", job_id, "delivered")], rows
    posts = receiver.requests("/ok")
    assert len(posts) == 1, posts
    body = base64.b64decode(posts[0]["body"])
    assert header(posts[0], "X-Meridvolta-Event") == "recording.ready"
    signed = header(posts[0], "X-Meridvolta-Timestamp").encode() + b"." + body
    assert header(posts[0], "X-Meridvolta-Signature") == \
        "sha256=" + openssl_hmac(HOOK_SECRET, signed)
    event = json.loads(body)
    assert event["type"] == "recording.ready"
    data = event["data"]
    assert data["room"] == {"external_id": "course-rec", "tag": tag}
    rec = data["recording"]
    assert (rec["id"], rec["job_id"], rec["conference_tag"], rec["status"], rec["duration_ms"]) \
        == (job_id, job_id, tag, "ready", 3000), rec
    assert rec["report_url"] == f"{PUBLIC}/api/storage/blobs/{report}"
    assert rec["files"] == [{"blob_id": report, "url": f"{PUBLIC}/api/storage/blobs/{report}"}]
    assert "Cannot enqueue recording.ready webhook" not in server.log

    # The partner that created the room reads the recording; another partner does not.
    for who, user, expected in (("room's partner", PARTNER_A, 200),
                                ("other partner", PARTNER_B, 403)):
        status, _, got = curl(server, "GET", f"/api/storage/blobs/{report}",
                              access_token(server, user))
        assert status == expected, (who, got)


def record(server, recorder, job, name, complete=True):
    """The recorder's artifact of one job with one uploaded file, indexed; the job then ends
    unless complete is false. Returns the file's id."""
    payload = job["payload"]
    blob = store(server, payload["auth"]["access_token"], name.encode())
    recorder.report(job["job_id"], "artifact_ready", data={
        "schema": SCHEMA,
        "recording": {"job_id": job["job_id"], "conference_tag": payload["conference_tag"],
                      "conference_session_id": payload["conference_session_id"]},
        "report_blob_id": blob, "files": [{"blob_id": blob}]})
    assert wait_for(lambda: f"Recording artifact indexed (id: {job['job_id']}" in server.log), \
        server.log
    if complete:
        recorder.report(job["job_id"], "completed")
    return blob


def reads(server, user, blob):
    return curl(server, "GET", f"/api/storage/blobs/{blob}", access_token(server, user))[0]


def partner_room(server, external_id):
    token = service_token(server, "lms-a", SECRET_A)
    status, room = partner_curl(server, "PUT", f"rooms/{external_id}", token=token,
                                body={"title": "Lesson"})
    assert status == 200, room
    return token, room, room["teacher_join_url"].rsplit("/", 1)[1]


def test_a_deleted_rooms_tag_taken_by_another_conference_is_no_partner_room(setting):
    server, _ = setting
    recorder = CanWorker(server.port, CAN_TOKEN, "rec-1", "recorder",
                         capabilities=["recording"]).start()
    server.workers.append(recorder)
    owner = tokens(server, OWNER[2], OWNER[3])[0]
    token, room, teacher_link = partner_room(server, "course-gone")
    tag = room["tag"]
    # While the room lives, its teacher link makes a moderator and the room records itself.
    answer, grants = asyncio.run(join(server.port, TEACHER, tag, teacher_link))
    assert answer["result"] == 1 and grants & MODERATOR, (answer, grants)
    job = recorder.wait_for(lambda f: f["type"] == "job")
    assert job, recorder.received()
    earlier = record(server, recorder, job, "the room's own lesson")
    assert reads(server, PARTNER_A, earlier) == 200

    # An administrator deletes the room's conference: the room is closed.
    status, reply = curl_json(server, "POST", "admin_delete_conference", token=owner,
                              body=json.dumps({"id": room["room_id"]}))
    assert status == 200, reply
    status, doc = partner_curl(server, "GET", "rooms/course-gone", token=token)
    assert (status, doc["status"]) == (200, "closed"), doc

    async def go():
        # Uma makes her own conference under the tag; Stan comes with the old teacher link.
        uma = await log_on(server.port, UMA)
        assert await create_temp(uma, tag) == tag
        assert await enter(uma, tag) == 1
        seen = {"stan": await join(server.port, STUDENT, tag, teacher_link)}
        # An administrator records Uma's conference.
        status, reply = await asyncio.to_thread(
            curl_json, server, "POST", "admin_can_submit_job", token=owner,
            body=json.dumps({"job_id": "uma-rec", "job_type": "recording.start",
                             "target_node_id": "rec-1", "payload": {"conference_tag": tag}}))
        assert status == 200, reply
        uma_job = await asyncio.to_thread(
            recorder.wait_for, lambda f: f["type"] == "job" and f["job_id"] == "uma-rec")
        assert uma_job, recorder.received()
        blob = await asyncio.to_thread(record, server, recorder, uma_job, "uma's own lesson")
        for who, user, file in (("partner, uma's", PARTNER_A, blob), ("uma, hers", UMA, blob),
                                ("partner, its own", PARTNER_A, earlier)):
            seen[who] = await asyncio.to_thread(reads, server, user, file)
        await uma.close()
        return seen

    seen = run(go())
    answer, grants = seen.pop("stan")
    assert answer["result"] != 1 or not (grants or 0) & MODERATOR, (answer, grants)
    assert seen == {"partner, uma's": 403, "uma, hers": 200, "partner, its own": 200}, seen
    # Only the room's own conference was ever recorded automatically.
    assert server.log.count("Partner conference automatic recording submitted") == 1, server.log
    assert [j["job_id"] for j in recorder.received("job")] == [job["job_id"], "uma-rec"]
    # And only its recording went to the partner.
    assert integration_rows(server, "select event_key from webhook_deliveries") == [
        (job["job_id"],)]


def test_a_renamed_rooms_conference_keeps_its_room(setting):
    server, _ = setting
    recorder = CanWorker(server.port, CAN_TOKEN, "rec-1", "recorder",
                         capabilities=["recording"]).start()
    server.workers.append(recorder)
    owner = tokens(server, OWNER[2], OWNER[3])[0]
    token, room, teacher_link = partner_room(server, "course-moved")
    old, new = room["tag"], room["tag"] + "-moved"
    status, reply = curl_json(server, "POST", "admin_save_conference", token=owner,
                              body=json.dumps({"id": room["room_id"], "name": "Lesson", "tag": new,
                                               "founder_id": PARTNER_A[0], "type": 1,
                                               "grants": 0x05000000}))
    assert status == 200, reply
    status, doc = partner_curl(server, "GET", "rooms/course-moved", token=token)
    assert status == 200 and (doc["tag"], doc["join_url"]) == (
        new, f"{PUBLIC}/conferences/{new}"), doc

    # The link works in the renamed conference, which records itself for the partner.
    answer, grants = asyncio.run(join(server.port, TEACHER, new, teacher_link))
    assert answer["result"] == 1 and grants & MODERATOR, (answer, grants)
    assert wait_for(lambda: SUBMITTED.format(new, "course-moved") in server.log), server.log
    job = recorder.wait_for(lambda f: f["type"] == "job")
    assert job and job["payload"]["conference_tag"] == new, recorder.received()
    blob = record(server, recorder, job, "the renamed room's lesson")
    assert reads(server, PARTNER_A, blob) == 200

    async def go():
        # The old tag, taken by Uma, is no partner room.
        uma = await log_on(server.port, UMA)
        assert await create_temp(uma, old) == old
        assert await enter(uma, old) == 1
        stan = await join(server.port, STUDENT, old, teacher_link)
        await uma.close()
        return stan
    answer, grants = run(go())
    assert answer["result"] != 1 or not (grants or 0) & MODERATOR, (answer, grants)
    assert server.log.count("Partner conference automatic recording submitted") == 1, server.log
