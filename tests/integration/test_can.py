"""Worker nodes against the real server: fake workers (tests/tools/can_worker.py) on "/can", and
job submission, cancel and statistics over the administration API with curl. Covers the
disabled link, the token at the upgrade and in the hello, heartbeats, dispatch and completion,
cancel, duplicate nodes, reports from nodes that do not hold the job, a full table of finished
jobs, and service tokens that never show in a job document."""
import asyncio
import base64
import json
import pathlib
import sqlite3
import sys
import time

import pytest
import requests
import websockets

from frontend_server import Server, wait_for
from test_admin_api import OWNER, SECRET, curl_json
from ws_client import log_on, run, tokens

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
from can_worker import CanWorker  # noqa: E402

TOKEN = "can-node-token-0123456789"
RECORDER_USER = (2101, "Rec Service", "rec-svc", "unused-password", 0x1)


def make_server(make, tmp_path, env=None):
    now = int(time.time())

    def seed(db):
        db.execute("insert into service_accounts (name, client_id, scopes, created_at) "
                   "values ('recorder', ?, '[\"api\"]', ?)", (RECORDER_USER[0], now))
    srv = make(tmp_path, users=[(u[0], u[1], u[2], u[3], u[0], u[4]) for u in (OWNER, RECORDER_USER)],
               seed=seed, env={"MV_JWT_SECRET": SECRET, **(env or {})})
    # A run of "room-1" in progress, as its first join records it. Written while the server
    # runs: a start closes the runs a previous process left open.
    with sqlite3.connect(srv.data / "stats.db") as db:
        db.execute("insert into conference_sessions (conference_tag, started_at, "
                   "last_activity_at) values ('room-1', ?, ?)", (now, now))
    db.close()
    return srv


@pytest.fixture
def server(tmp_path, seeded_server):
    srv = make_server(seeded_server, tmp_path, {"MV_CAN_SERVICE_TOKEN": TOKEN})
    srv.workers = []
    yield srv
    for w in srv.workers:
        w.stop()


@pytest.fixture
def owner(server):
    return tokens(server, OWNER[2], OWNER[3])[0]


def worker(server, node_id, role, **kw):
    w = CanWorker(server.port, kw.pop("token", TOKEN), node_id, role, **kw).start()
    server.workers.append(w)
    return w


def submit(server, owner, body):
    return curl_json(server, "POST", "admin_can_submit_job", token=owner, body=json.dumps(body))


def cancel(server, owner, job_id):
    return curl_json(server, "POST", "admin_can_cancel_job", token=owner,
                     body=json.dumps({"job_id": job_id}))


def stats(server, owner):
    status, doc = curl_json(server, "GET", "admin_can", token=owner)
    assert status == 200, doc
    return doc


def job_of(server, owner, job_id):
    return next((j for j in stats(server, owner)["jobs"] if j["job_id"] == job_id), None)


def test_link_is_off_without_a_token(tmp_path):
    from conftest import MVSERVER
    srv = Server(MVSERVER, tmp_path, env={"MV_CAN_ENABLED": "1"}).start()
    try:
        async def go():
            async with websockets.connect(f"ws://127.0.0.1:{srv.port}/can",
                                          extra_headers={"Authorization": "Bearer x"}) as ws:
                reply = json.loads(await asyncio.wait_for(ws.recv(), 10))
                with pytest.raises(websockets.ConnectionClosed):
                    await asyncio.wait_for(ws.recv(), 10)
                return reply
        reply = asyncio.run(asyncio.wait_for(go(), 30))
        assert (reply["type"], reply["code"], reply["message"]) == \
            ("error", "can_disabled", "CAN is disabled")
    finally:
        code, _ = srv.stop()
    assert code == 0


def test_token_hello_heartbeat_and_refusals(server):
    cases = [
        # (name, token, in the upgrade, reply type or error code, link closed)
        ("token in the upgrade", TOKEN, True, "hello_ok", False),
        ("token in the hello", TOKEN, False, "hello_ok", False),
        ("wrong token in the hello", TOKEN[:-1] + "X", False, "unauthorized", True),
        ("no token at all", "", False, "unauthorized", True),
    ]
    for name, token, bearer, expect, closed in cases:
        w = worker(server, "n-" + name.replace(" ", "-"), "recorder", token=token, bearer=bearer)
        first = w.received()[0]
        got = first["code"] if first["type"] == "error" else first["type"]
        assert got == expect, (name, first)
        assert w.closed.wait(10) if closed else not w.closed.is_set(), name
        if expect == "hello_ok":
            assert first["heartbeat_ms"] == 10000 and first["role"] == "recorder", first
            w.send({"type": "heartbeat", "load": 0.25})
            beat = w.wait_for(lambda f: f["type"] == "heartbeat_ok")
            assert beat and isinstance(beat["server_time"], int), name
    assert wait_for(lambda: "CAN session opened (authorized: Y" in server.log
                    and "CAN session opened (authorized: N" in server.log), server.log
    assert TOKEN not in server.log


def test_job_is_dispatched_completed_and_shown(server, owner):
    w = worker(server, "rec-1", "recorder", complete="completed")
    status, reply = submit(server, owner, {"job_id": "job-1", "job_type": "render",
                                           "payload": {"width": 640}})
    assert status == 200, reply
    assert reply["job"]["status"] == "dispatched" and reply["job"]["assigned_node_id"] == "rec-1"
    job = w.wait_for(lambda f: f["type"] == "job")
    assert job["job_id"] == "job-1" and job["payload"] == {"width": 640}
    assert wait_for(lambda: job_of(server, owner, "job-1")["status"] == "completed", timeout=15)
    shown = job_of(server, owner, "job-1")
    assert [e["type"] for e in shown["events"]] == ["job_ack", "job_event"]
    nodes = stats(server, owner)["nodes"]
    assert [(n["node_id"], n["role"], n["authorized"]) for n in nodes] == \
        [("rec-1", "recorder", True)]


def test_cancel_reaches_the_worker_once(server, owner):
    w = worker(server, "rec-1", "recorder")
    submit(server, owner, {"job_id": "job-c", "job_type": "render"})
    assert w.wait_for(lambda f: f["type"] == "job")
    status, reply = cancel(server, owner, "job-c")
    assert status == 200 and reply["job"]["status"] == "cancelled", reply
    msg = w.wait_for(lambda f: f["type"] == "job_cancel")
    assert msg and msg["job_id"] == "job-c" and msg["reason"] == "cancelled_by_admin"
    status, reply = cancel(server, owner, "job-c")
    assert status == 409 and reply["status"] == "cancelled", reply
    assert len(w.received("job_cancel")) == 1


def test_duplicate_node_replaces_the_old_link_and_fails_its_job(server, owner):
    old = worker(server, "rec-1", "recorder")
    submit(server, owner, {"job_id": "job-d", "job_type": "render"})
    assert old.wait_for(lambda f: f["type"] == "job")
    new = worker(server, "rec-1", "recorder")
    assert new.received()[0]["type"] == "hello_ok"
    assert old.closed.wait(10)
    job = job_of(server, owner, "job-d")
    assert job["status"] == "failed"
    assert job["events"][-1]["message"] == "can_duplicate_node_replaced"
    assert [n["node_id"] for n in stats(server, owner)["nodes"]] == ["rec-1"]
    assert wait_for(lambda: "CAN duplicate node replaced (node_id: rec-1, role: recorder"
                    in server.log)


def test_report_from_a_node_not_holding_the_job_changes_nothing(server, owner):
    holder = worker(server, "rec-1", "recorder")
    other = worker(server, "rec-2", "recorder")
    submit(server, owner, {"job_id": "job-h", "job_type": "render", "target_node_id": "rec-1"})
    assert holder.wait_for(lambda f: f["type"] == "job")
    before = job_of(server, owner, "job-h")
    for type_ in ("job_event", "error"):
        other.report("job-h", "completed", type_=type_)
    assert wait_for(lambda: server.log.count("CAN event ignored from a node not holding") >= 2)
    assert job_of(server, owner, "job-h") == before
    holder.report("job-h", "completed")
    assert wait_for(lambda: job_of(server, owner, "job-h")["status"] == "completed")


def test_a_full_table_of_finished_jobs_takes_the_next_submission(server, owner):
    w = worker(server, "rec-1", "recorder", complete="completed")
    session = requests.Session()
    session.headers["Authorization"] = f"Bearer {owner}"
    url = server.url("/api/v1.0/admin_can_submit_job", tls=True)
    # The one node takes the jobs one at a time; the table fills with them and they finish.
    for i in range(1000):
        r = session.post(url, data=json.dumps({"job_id": f"bulk-{i:04d}", "job_type": "render"}),
                         headers={"Content-Type": "application/json"}, timeout=20,
                         verify=server.root_ca)
        assert r.status_code == 200, (i, r.text)
    assert wait_for(lambda: w.completed == 1000, timeout=120), w.completed
    assert wait_for(lambda: stats(server, owner).get("jobs_terminal") == 1000), \
        {k: v for k, v in stats(server, owner).items() if k != "jobs"}
    assert stats(server, owner)["jobs_total"] == 1000
    status, reply = submit(server, owner, {"job_id": "after", "job_type": "render"})
    assert status == 200, reply
    assert reply["job"]["status"] == "dispatched"


def nested(depth):
    """A JSON object nesting `depth` levels, counting itself."""
    value = {}
    for _ in range(depth - 1):
        value = {"x": value}
    return value


def test_deep_reports_keep_the_statistics_readable(server, owner):
    """A node's reports may nest as deep as the server reads (64 levels for the whole message),
    but the statistics put an event four levels and a heartbeat three levels down: kept whole,
    the deepest would make the statistics document too deep for the server's own reader, and
    the dashboard's "can" section would come back empty. What would not fit is kept without
    the node's data."""
    w = worker(server, "rec-1", "recorder")
    submit(server, owner, {"job_id": "job-deep", "job_type": "render"})
    assert w.wait_for(lambda f: f["type"] == "job")
    # (depth of "data", kept whole): an event record is one level more than its data.
    cases = [(8, True), (59, True), (60, False), (63, False)]
    for depth, _ in cases:
        w.report("job-deep", "running", data=nested(depth))
    w.send({"type": "heartbeat", "load": nested(63)})
    assert w.wait_for(lambda f: f["type"] == "heartbeat_ok")
    assert wait_for(lambda: sum(e["type"] == "job_event"
                                for e in job_of(server, owner, "job-deep")["events"]) == len(cases))
    status, dashboard = curl_json(server, "GET", "admin_dashboard", token=owner)
    assert status == 200, dashboard
    can = dashboard["can"]
    assert can, "the dashboard's worker section is empty"
    [job] = [j for j in can["jobs"] if j["job_id"] == "job-deep"]
    events = [e for e in job["events"] if e["type"] == "job_event"]
    assert len(events) == len(cases)
    for (depth, whole), event in zip(cases, events):
        if whole:
            assert event["data"] == nested(depth), depth
        else:
            assert "data" not in event and event["truncated"] is True, depth
            assert event["status"] == "running"
    [node] = can["nodes"]
    assert "heartbeat" not in node


def claims(token):
    body = token.split(".")[1]
    return json.loads(base64.urlsafe_b64decode(body + "=" * (-len(body) % 4)))


def test_service_tokens_never_show_in_a_job_document(server, owner):
    w = worker(server, "rec-1", "recorder")
    body = {"job_id": "rec-job", "job_type": "recording.start",
            "payload": {"conference_tag": "room-1", "service_account": "olga"}}
    status, reply = submit(server, owner, body)
    assert status == 200, reply
    job = w.wait_for(lambda f: f["type"] == "job")
    token = job["payload"]["auth"]["access_token"]
    assert job["payload"]["conference_session_id"] >= 1
    # Minted for the account of the job type, whatever the payload asks for.
    assert claims(token)["service_account"] == "recorder"
    assert claims(token)["sub"] == RECORDER_USER[0]
    w.report("rec-job", "running", data={"access_token": token, "password": "pw-secret"})
    assert wait_for(lambda: len(job_of(server, owner, "rec-job")["events"]) == 1)
    _, cancelled = cancel(server, owner, "rec-job")
    documents = [json.dumps(reply), json.dumps(stats(server, owner)), json.dumps(cancelled)]
    for doc in documents:
        assert token not in doc and "pw-secret" not in doc, doc
    assert "room-1" in documents[1]
    # No active session for the conference: refused before anything is queued.
    status, reply = submit(server, owner, {"job_type": "recording.start",
                                           "payload": {"conference_tag": "room-2"}})
    assert status == 409 and reply["message"] == "Active conference session not found", reply


def test_a_diagnostics_hello_with_a_wrongly_typed_member_registers_nothing(server, owner):
    """A browser's hello whose "version" or "node_id" is not text is refused and logged: no
    answer, no node. The same connection's well-formed hello then registers it."""
    async def go():
        client = await log_on(server.port, OWNER, settle=0.3)
        for bad in ({"version": 5}, {"node_id": ["x"], "version": "1.0"}):
            await client.send("client_diag_hello", bad)
        await client.send("client_diag_hello", {"version": "1.0"})
        answer = await client.expect("client_diag_hello_response")
        assert answer["role"] == "browser-client", answer
        # Frames of one connection are handled in order: answers to the first two came before.
        assert await client.quiet("client_diag_hello_response", wait=0.3), client.frames
        nodes = [n for n in stats(server, owner)["nodes"] if n["role"] == "browser-client"]
        assert [(n["node_id"], n["version"]) for n in nodes] == [(answer["node_id"], "1.0")]
    run(go())
    assert wait_for(lambda: server.log.count(
        "diag hello with a member of the wrong type") == 2), server.log
