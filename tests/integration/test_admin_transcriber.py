"""Conference transcription over the administration API against the real server and a fake
worker node of role "transcriber": who may start and stop it (founder, moderators,
administrators), the start job the node receives, replies that never carry the job's token, a
node address only administrators may set, and a stop that cancels only a start job of the
conference named."""
import json
import pathlib
import sqlite3
import sys
import time

import pytest

from frontend_server import wait_for
from test_admin_api import OWNER, PLAIN, SECRET, curl_json
from ws_client import tokens

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
from can_worker import CanWorker  # noqa: E402

TOKEN = "can-node-token-transcriber-01"
FOUNDER = (3201, "Fay", "fay", "fay-password", 0)
MODERATOR = (3202, "Max", "max", "max-password", 0)
PRESENTER = (3203, "Pia", "pia", "pia-password", 0)
SERVICE = (3204, "Transcriber", "stt-svc", "unused-password", 0)


@pytest.fixture
def server(seeded_server):
    now = int(time.time())

    def seed(db):
        db.execute("insert into service_accounts (name, client_id, scopes, created_at) "
                   "values ('transcriber', ?, '[\"api\"]', ?)", (SERVICE[0], now))
    srv = seeded_server(
        users=[(u[0], u[1], u[2], u[3], u[0], u[4])
               for u in (OWNER, PLAIN, FOUNDER, MODERATOR, PRESENTER, SERVICE)],
        conferences=[{"id": cid, "founder_id": FOUNDER[0], "name": tag, "tag": tag, "type": 1,
                      "deleted": deleted}
                     for cid, tag, deleted in ((51, "room-1", None), (52, "room-2", 0),
                                               (53, "gone", 1))],
        members=[(51, user[0], grants, 0) for user, grants in ((MODERATOR, 0x1000),
                                                                (PRESENTER, 0x400))],
        seed=seed, env={"MV_JWT_SECRET": SECRET, "MV_CAN_SERVICE_TOKEN": TOKEN})
    # Running sessions of both rooms, as their first joins record them.
    with sqlite3.connect(srv.data / "stats.db") as db:
        for tag in ("room-1", "room-2"):
            db.execute("insert into conference_sessions (conference_tag, started_at, "
                       "last_activity_at) values (?, ?, ?)", (tag, now, now))
    db.close()
    srv.worker = CanWorker(srv.port, TOKEN, "stt-1", "transcriber",
                           capabilities=["speech_to_text"]).start()
    yield srv
    srv.worker.stop()


def post(server, route, token, body):
    text = body if isinstance(body, str) else json.dumps(body)
    return curl_json(server, "POST", route, token=token, body=text)


def jobs(server, owner):
    status, doc = curl_json(server, "GET", "admin_can", token=owner)
    assert status == 200, doc
    return {j["job_id"]: j for j in doc["jobs"]}


def test_rights_over_the_conference(server):
    t = {u[2]: tokens(server, u[2], u[3])[0] for u in (OWNER, PLAIN, FOUNDER, MODERATOR,
                                                        PRESENTER)}
    refusals = [
        (None, {"conference_tag": "room-1"}, 401, "Unauthorized"),
        (t["fay"], "[]", 400, "Bad request"),
        (t["fay"], {}, 400, "Conference tag is required"),
        (t["fay"], {"conference_tag": "nope"}, 404, "Conference not found"),
        (t["fay"], {"conference_tag": "gone"}, 404, "Conference not found"),
        (t["pia"], {"conference_tag": "room-1"}, 403, "Forbidden"),
        (t["pavel"], {"conference_tag": "room-1"}, 403, "Forbidden"),
        # Only administrators point the node at another server.
        (t["max"], {"conference_tag": "room-1", "server_url": "wss://elsewhere"}, 403,
         "Forbidden"),
    ]
    for route in ("conference_transcriber_start", "conference_transcriber_stop"):
        for token, body, status, message in refusals:
            if "server_url" in body and route.endswith("stop"):
                continue
            assert post(server, route, token, body) == (
                status, {"message": message, "result": status}), (route, body)
    assert jobs(server, t["olga"]) == {}

    # Founder (no member row), moderator, and an administrator who is no member: all pass.
    for login in ("fay", "max", "olga"):
        status, reply = post(server, "conference_transcriber_start", t[login],
                             {"conference_tag": "room-2" if login == "olga" else "room-1"})
        assert status == 200 and reply["job"]["job_type"] == "transcriber.start", (login, reply)


def test_start_job_and_stop_of_that_conference_only(server):
    owner = tokens(server, OWNER[2], OWNER[3])[0]
    fay = tokens(server, FOUNDER[2], FOUNDER[3])[0]
    status, reply = post(server, "conference_transcriber_start", fay,
                         {"conference_tag": "room-1", "model": ""})
    assert status == 200, reply
    start = reply["job"]["job_id"]
    assert "eyJ" not in json.dumps(reply)  # no token in the reply
    job = server.worker.wait_for(lambda f: f["type"] == "job")
    payload = dict(job["payload"])
    auth = payload.pop("auth")
    assert auth["type"] == "bearer" and auth["access_token"].count(".") == 2
    # The conference it works for is named by its session and by its id (the conference's own).
    assert payload == {"conference_session_id": payload["conference_session_id"],
                       "conference_id": 51, "conference_tag": "room-1", "language": "ru",
                       "max_windows": 0,
                       "service_account": "transcriber",
                       "source": {"type": "conference_audio"}, "window_sec": 4}
    assert (job["job_type"], job["job_id"]) == ("transcriber.start", start)
    line = f"conference transcriber start submitted (tag: room-1, ret_code: 200, job_id: {start})"
    assert wait_for(lambda: line in server.log), server.log

    other = post(server, "conference_transcriber_start", owner,
                 {"conference_tag": "room-2", "server_url": "wss://media.example.org"})[1]
    other_id = other["job"]["job_id"]
    assert jobs(server, owner)[other_id]["payload"]["server_url"] == "wss://media.example.org"

    # A job of another conference is not stopped through this one.
    assert post(server, "conference_transcriber_stop", fay,
                {"conference_tag": "room-1", "job_id": other_id}) == (
        404, {"message": "Transcriber job not found", "result": 404})
    assert jobs(server, owner)[other_id]["status"] != "cancelled"

    status, reply = post(server, "conference_transcriber_stop", fay, {"conference_tag": "room-1"})
    assert (status, reply["job"]["job_id"], reply["job"]["status"]) == (200, start, "cancelled")
    cancel = server.worker.wait_for(lambda f: f["type"] == "job_cancel")
    assert (cancel["job_id"], cancel["reason"]) == (start, "transcriber_stopped_by_user")

    # Nothing left to cancel: a stop job goes out instead.
    status, reply = post(server, "conference_transcriber_stop", fay, {"conference_tag": "room-1"})
    assert status == 200 and reply["job"]["job_type"] == "transcriber.stop", reply
    assert reply["job"]["payload"] == {"conference_tag": "room-1",
                                       "service_account": "transcriber"}
    assert jobs(server, owner)[other_id]["status"] != "cancelled"
