"""Nothing a conference keeps under its tag passes to the next conference under that tag, against
the real server with its real main, history, storage, statistics, records and integration
databases, a push service and a partner's webhook receiver on loopback, and recorder nodes
(tests/tools/can_worker.py). One table of rows (store, event): the events are the deletion of a
stored conference, the renaming of a stored conference and the end of a temporary conference
(its last participant leaves). Each row makes the store's state for Alice's conference A under a
fresh tag (for the partner rows, A is a partner's room), applies the event, lets somebody
unrelated to A take the tag (Carol, who may create no stored conference, with a temporary one;
Dave with a stored one) and checks that nothing of A's reaches the new conference or its people
through the tag; after a rename, A's people still reach it under the new tag."""
import asyncio
import base64
import json
import pathlib
import sqlite3
import sys
import time

import pytest
from cryptography.hazmat.primitives.asymmetric import ec

from frontend_server import running, seeded, wait_for
from test_admin_api import OWNER, curl_json
from test_conference_tag_reuse import chat_page, create_temp, join, post, update
from test_partner_recordings import (CAN_TOKEN, RECORDER, SCHEMA, SUBMITTED, LoopbackReceiver,
                                     integration_rows, partner_room, reads, recorder_account,
                                     subscribe_to_recordings)
from test_partner_recordings import record as record_job
from test_partner_rooms import ENABLED, JWT_SECRET, PARTNER_A, TEACHER, USERS
from test_partner_rooms import join as join_with_link
from test_push import PushSink, browser_decrypt, make_certificates, push_env, subscription
from test_recordings import archive, start_recording
from test_storage import blob_id_of, curl, upload
from test_webhooks import make_certificates as receiver_certificates
from ws_client import ANSWER_WAIT, access_token, log_on, run

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
from can_worker import CanWorker  # noqa: E402

ALICE = (7001, "Alice", "alice", "alice-password", 7001, 1)  # founder of every A
BOB = (7002, "Bob", "bob", "bob-password", 7002, 0)  # A's member
CAROL = (7003, "Carol", "carol", "carol-password", 7003, 0)  # may create no stored conference
DAVE = (7004, "Dave", "dave", "dave-password", 7004, 1)  # takes tags with stored conferences
ERIN = (7005, "Erin", "erin", "erin-password", 7005, 0)  # A's other member
MODERATOR = 0x1000
# How an administrator stores a partner room's conference: its kind and grant word.
ROOM_KIND = {"type": 1, "grants": 0x05000000}
# The work timer runs the schedules every 33 ticks of 250 ms.
SCHEDULE_WAIT = 30
PUSH_TRIES = 8


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def sink(pki):
    s = PushSink(str(pki[1]), str(pki[2]))
    yield s
    s.close()


@pytest.fixture(scope="module")
def receiver(tmp_path_factory):
    """The partner's webhook receiver on loopback, and the CA its certificate comes from."""
    folder = tmp_path_factory.mktemp("partner")
    ca, cert, key = receiver_certificates(folder)
    r = LoopbackReceiver(folder, cert, key)
    try:
        yield ca, r
    finally:
        r.stop()


@pytest.fixture(scope="module")
def server(tmp_path_factory, pki, receiver):
    """One server for every row; each row takes tags of its own. It trusts the push service's
    CA and the partner receiver's, and delivers partner A's recording.ready to the receiver."""
    trusted = tmp_path_factory.mktemp("trust") / "ca.pem"
    trusted.write_bytes(b"".join(pathlib.Path(ca).read_bytes() for ca in (pki[0], receiver[0])))
    env = {**push_env(ec.generate_private_key(ec.SECP256R1()), trusted),
           "MV_JWT_SECRET": JWT_SECRET, "MV_CAN_SERVICE_TOKEN": CAN_TOKEN,
           "MV_WEBHOOK_ALLOW_TEST_NETWORKS": "1"}

    def partners(srv):
        subscribe_to_recordings(srv, receiver[1].port)
    users = [ALICE, BOB, CAROL, DAVE, ERIN, *USERS,
             *[u[:4] + (u[0], u[4]) for u in (RECORDER, OWNER)]]
    srv = seeded(tmp_path_factory.mktemp("sweep"), users=users, seed=recorder_account,
                 prepare=partners, extra=ENABLED, env=env)
    with running(srv):
        yield srv


@pytest.fixture(scope="module")
def recorders(server):
    """Two recorder nodes, each taking one job at a time and reporting only when a row tells it:
    the first records A (partner rooms' automatic recordings need its capability), the second
    the conference that takes A's tag."""
    nodes = [CanWorker(server.port, CAN_TOKEN, "rec-a", "recorder", capabilities=["recording"]),
             CanWorker(server.port, CAN_TOKEN, "rec-holder", "recorder")]
    try:
        yield [n.start() for n in nodes]
    finally:
        for n in nodes:
            n.stop()


# --- one row's conference, its event and the next holder of its tag ------------------------------

def record(tag, founder, members, cid=0, schedule_time=0):
    """A stored conference's record: members as (user, grants); a one-time schedule entry of an
    hour when schedule_time is given."""
    doc = {"id": cid, "tag": tag, "name": "Sweep " + tag, "founder_id": founder[0],
           "members": [{"id": u[0], "grants": g} for u, g in members]}
    if schedule_time:
        doc.update(schedule_time=schedule_time, schedule_week_days=0, schedule_duration=3600)
    return doc


class Row:
    """One row's people and Alice's conference A under `tag`; `renamed` is A's tag after a
    rename."""

    def __init__(self, server, sink, recorders, receiver, event, tag):
        self.server, self.sink, self.event, self.tag = server, sink, event, tag
        (self.recorder, self.holders_recorder), self.receiver = recorders, receiver
        self.jobs_before = [len(r.received("job")) for r in recorders]
        self.renamed = tag + "-renamed"
        self.clients = {}
        self.record = None
        self.room = None  # A's partner room, when A is one
        self.external = None  # its external id
        self.pushes = []  # (user, payload) of every push the service got during the row

    async def client(self, user):
        if user not in self.clients:
            self.clients[user] = await log_on(self.server.port, user)
        return self.clients[user]

    async def offline(self, user):
        await self.clients.pop(user).close()

    async def close(self):
        for c in self.clients.values():
            await c.close()
        self.clients = {}
        # A recorder takes one job at a time: the jobs the row left open end here.
        for node, before in zip((self.recorder, self.holders_recorder), self.jobs_before):
            for job in node.received("job")[before:]:
                await asyncio.to_thread(node.report, job["job_id"], "completed")

    async def open(self, members=(), schedule_time=0):
        """A with Alice in it: a stored conference listing members (user, grants) for a delete or
        a rename, a temporary one whose managers invited the members (logged on to take the
        invitation) for an end."""
        alice = await self.client(ALICE)
        if self.event == "end":
            assert await create_temp(alice, self.tag) == self.tag
        else:
            self.record = record(self.tag, ALICE, [(ALICE, 0), *members], 0, schedule_time)
            made = await update(alice, 1, self.record)
            assert made["result"] == 1, made
            self.record["id"] = made["id"]
        assert await join(alice, self.tag) == 1
        if self.event == "end":
            for user, _ in members:
                await invite(self, ALICE, user)

    async def open_room(self):
        """A as partner A's room under the tag the room was given: its teacher enters with the
        teacher link, which makes him a moderator and starts the room's automatic recording.
        Returns the teacher link and the recorder's job."""
        self.external = f"sweep-{self.tag}"
        _, self.room, link = await asyncio.to_thread(partner_room, self.server, self.external)
        self.tag, self.renamed = self.room["tag"], self.room["tag"] + "-renamed"
        answer, grants = await join_with_link(self.server.port, TEACHER, self.tag, link)
        assert answer["result"] == 1 and grants & MODERATOR, (answer, grants)
        job = await asyncio.to_thread(
            self.recorder.wait_for,
            lambda f: f["type"] == "job" and f["payload"].get("external_id") == self.external)
        assert job, self.recorder.received()
        submitted = SUBMITTED.format(self.tag, self.external)
        assert await asyncio.to_thread(wait_for, lambda: submitted in self.server.log)
        return link, job

    async def recording(self, job_id, node):
        """An administrator's recording job of the conference under the tag, as the recorder node
        took it."""
        owner = await asyncio.to_thread(access_token, self.server, OWNER)
        await asyncio.to_thread(start_recording, self.server, owner, node, job_id, self.tag)
        return node.wait_for(lambda f: f["type"] == "job" and f["job_id"] == job_id)

    async def apply(self):
        """The row's event; once it is answered (the leave: once a later command of Alice's is),
        the tag is free. A partner room's conference is deleted or renamed by an administrator."""
        if self.room is not None:
            return await self.apply_to_room()
        alice = self.clients[ALICE]
        if self.event == "delete":
            assert (await update(alice, 3, self.record))["result"] == 1
        elif self.event == "rename":
            renamed = dict(self.record, tag=self.renamed)
            assert (await update(alice, 2, renamed))["result"] == 1
        else:
            await alice.send("disconnect_from_conference", {})
            await synced(alice)

    async def apply_to_room(self):
        owner = await asyncio.to_thread(access_token, self.server, OWNER)
        if self.event == "delete":
            route, body = "admin_delete_conference", {"id": self.room["room_id"]}
        else:
            route, body = "admin_save_conference", dict(
                ROOM_KIND, id=self.room["room_id"], name="Lesson", tag=self.renamed,
                founder_id=PARTNER_A[0])
        status, reply = await asyncio.to_thread(curl_json, self.server, "POST", route,
                                                token=owner, body=json.dumps(body))
        assert status == 200, reply

    async def take_by_carol(self):
        """Carol's temporary conference under the tag, with Carol in it."""
        carol = await self.client(CAROL)
        assert await create_temp(carol, self.tag) == self.tag
        assert await join(carol, self.tag) == 1

    async def take_by_dave(self, members=()):
        """Dave's stored conference under the tag, listing the members too."""
        doc = record(self.tag, DAVE, [(DAVE, 0), *[(u, 0) for u in members]])
        made = await update(await self.client(DAVE), 1, doc)
        assert made["result"] == 1, made


async def synced(client):
    """Returns once the commands sent before have run: a later command on the same connection
    runs after them, and this one is answered. What else comes meanwhile is kept."""
    await client.send("load_messages", {"contact_id": ALICE[0], "limit": 1})
    while True:
        doc = json.loads(await asyncio.wait_for(client.ws.recv(), ANSWER_WAIT))
        if "history_page" in doc:
            return
        client.frames.extend(doc.items())


async def invite(row, manager, user):
    """The manager, in the conference, calls the user in; the user's client gets the call."""
    invited = await row.client(user)
    await row.clients[manager].send("send_connect_to_conference",
                                    {"tag": row.tag, "connecter_id": user[0],
                                     "connecter_connection_id": -1})
    await invited.expect("send_connect_to_conference", lambda b: b.get("tag") == row.tag)


async def grants_in(client, user, tag):
    """The user joins the conference: the grants its own entry shows in the view of who is in,
    which comes before the answer."""
    client.frames = [f for f in client.frames if f[0] != "change_member_state"]
    await client.send("connect_to_conference_request", {"tag": tag})
    answer = await client.expect("connect_to_conference_response")
    assert answer["result"] == 1, answer
    view = await client.expect("change_member_state",
                               lambda members: any(m["id"] == user[0] for m in members))
    return next(m for m in view if m["id"] == user[0]).get("grants", 0)


# --- the rows ------------------------------------------------------------------------------------

async def history(row):
    """A's chat: Carol loads nothing of it under the tag; Alice loads it under the new tag."""
    await row.open()
    await post(row.server, row.clients[ALICE], row.tag, f"{row.tag}-msg", "for A's people")
    await row.apply()
    await row.take_by_carol()
    seen = {"carol's page": await chat_page(row.clients[CAROL], row.tag)}
    if row.event == "rename":
        seen["alice's renamed page"] = await chat_page(row.clients[ALICE], row.renamed)
    expected = {"carol's page": (0, [])}
    if row.event == "rename":
        expected["alice's renamed page"] = (1, [f"{row.tag}-msg"])
    return seen, expected


async def attachments(row):
    """An object linked in A's chat: Carol may not download it; Bob still may after a rename."""
    alice_token = await asyncio.to_thread(access_token, row.server, ALICE)
    blob = blob_id_of((await asyncio.to_thread(upload, row.server, alice_token,
                                               row.tag.encode(), 1024))[1])
    stored = row.event != "end"
    await row.open(members=[(BOB, 0)] if stored else ())
    await post(row.server, row.clients[ALICE], row.tag, f"{row.tag}-link",
               f"see /api/storage/blobs/{blob}")

    async def status(user):
        token = await asyncio.to_thread(access_token, row.server, user)
        return (await asyncio.to_thread(curl, row.server, "GET", f"/api/storage/blobs/{blob}",
                                        token))[0]
    if stored:
        assert await status(BOB) == 200
    await row.apply()
    await row.take_by_carol()
    seen, expected = {"carol": await status(CAROL)}, {"carol": 403}
    if row.event == "rename":
        seen["bob"], expected["bob"] = await status(BOB), 200
    return seen, expected


def last_run(server, user):
    """The statistics run of the user's latest attendance, and who took part in it."""
    with sqlite3.connect(server.data / "stats.db") as db:
        run_id = db.execute("select session_id from conference_attendance where client_id = ? "
                            "order by id desc limit 1", (user[0],)).fetchone()[0]
        people = {r[0] for r in db.execute(
            "select client_id from conference_participants where session_id = ?", (run_id,))}
    db.close()
    return run_id, people


async def statistics(row):
    """A's run of the statistics: Carol's stay under the tag starts a run of her own, never
    joins A's; after a rename, Bob's stay under the new tag joins A's run."""
    await row.open(members=[(BOB, 0)] if row.event != "end" else ())
    alice_run, _ = last_run(row.server, ALICE)
    await row.apply()
    await row.take_by_carol()
    carol_run, carol_people = last_run(row.server, CAROL)
    seen = {"carol's run is A's": carol_run == alice_run, "carol's run": carol_people}
    expected = {"carol's run is A's": False, "carol's run": {CAROL[0]}}
    if row.event == "rename":
        assert await join(await row.client(BOB), row.renamed) == 1
        seen["bob's run is A's"], expected["bob's run is A's"] = (
            last_run(row.server, BOB)[0] == alice_run, True)
    return seen, expected


async def mute(client, tag):
    await client.send("chat_mute_update", {"target_type": "conference", "target_key": tag,
                                           "muted": True, "request_id": tag})
    answer = await client.expect("chat_mute_update", lambda b: b.get("request_id") == tag)
    assert answer["result"] == 1, answer


async def mutes_of(row, user):
    """The chat keys a fresh logon of the user is told are muted."""
    client = await log_on(row.server.port, user)
    try:
        return {i["chat_key"] for i in (await client.expect("chat_mute_list"))["items"]}
    finally:
        await client.close()


async def chat_mutes(row):
    """Bob muted A's chat: the mute never silences the next chat under the tag, and after a
    rename it mutes A's chat under the new tag."""
    await row.open(members=[(BOB, 0)])
    await mute(await row.client(BOB), row.tag)
    await row.apply()
    await row.take_by_carol()
    keys = await mutes_of(row, BOB)
    seen, expected = {"tag muted": f"conf:{row.tag}" in keys}, {"tag muted": False}
    if row.event == "rename":
        seen["new tag muted"], expected["new tag muted"] = f"conf:{row.renamed}" in keys, True
    return seen, expected


PUSH_KEYS = {BOB: ec.generate_private_key(ec.SECP256R1()),
             ERIN: ec.generate_private_key(ec.SECP256R1())}
PUSH_AUTH = b"sweep-auth-16byt"


def endpoint(row, user):
    return f"https://localhost:{row.sink.port}/{user[2]}"


async def subscribe(row, user):
    """The user's push subscription, stored before the answer to a later command."""
    client = await row.client(user)
    await client.send("push_subscription_update", subscription(
        endpoint(row, user), PUSH_KEYS[user], PUSH_AUTH)["push_subscription_update"])
    # The command has no answer.
    await synced(client)


async def pushed_until(row, send, user, test):
    """Sends (send(i)) until the push service gets a push for the user that passes test; every
    push it gets meanwhile is kept in row.pushes. A closed session may still count as online
    for a moment, so the sending is repeated."""
    users = {f"/{u[2]}": u for u in PUSH_KEYS}
    for i in range(PUSH_TRIES):
        await send(i)
        while got := await asyncio.to_thread(row.sink.next, 3):
            who = users.get(got[0])
            if who is None:
                continue
            payload = json.loads(browser_decrypt(got[2], PUSH_KEYS[who], PUSH_AUTH))
            row.pushes.append((who, payload))
            if who == user and test(payload):
                return True
    return False


def writes(row, author, tag, prefix):
    async def send(i):
        await row.clients[author].send("delivery_messages", [dict(
            guid=f"{prefix}-{i}-{time.monotonic_ns()}", type=1, status=1, conference_tag=tag,
            text=prefix)])
    return send


def writes_to(row, author, user, prefix):
    async def send(i):
        await row.clients[author].send("delivery_messages", [dict(
            guid=f"{prefix}-{i}-{time.monotonic_ns()}", type=1, status=1,
            subscriber_id=user[0], text=prefix)])
    return send


def got(row, user, prefix):
    return any(u == user and p.get("message_id", "").startswith(prefix) for u, p in row.pushes)


def of(prefix):
    return lambda payload: payload.get("message_id", "").startswith(prefix)


async def push(row):
    """Bob and Erin, A's members away from their clients, are pushed what A's chat brings, Bob
    not since he muted it. Dave's chat under the tag is pushed to Bob, whom Dave lists (A's mute
    does not silence it), never to Erin (A's member list does not reach it); after a rename, A's
    chat under the new tag reaches Erin and stays muted for Bob."""
    await row.open(members=[(BOB, 0), (ERIN, 0)])
    for user in (BOB, ERIN):
        await subscribe(row, user)
    await mute(row.clients[BOB], row.tag)
    for user in (BOB, ERIN):
        await row.offline(user)
    p = row.tag
    # Erin is away once A's chat reaches her; Bob once a private message does, which is sent
    # after every notice of A's chat that could have reached him.
    assert await pushed_until(row, writes(row, ALICE, row.tag, f"{p}-a"), ERIN, of(f"{p}-a"))
    assert await pushed_until(row, writes_to(row, ALICE, BOB, f"{p}-flush1"), BOB,
                              of(f"{p}-flush1"))
    assert not got(row, BOB, f"{p}-a"), row.pushes
    await row.apply()
    await row.take_by_dave(members=[BOB])
    seen = {"bob gets dave's chat": await pushed_until(
        row, writes(row, DAVE, row.tag, f"{p}-dave"), BOB, of(f"{p}-dave"))}
    assert await pushed_until(row, writes_to(row, ALICE, ERIN, f"{p}-flush2"), ERIN,
                              of(f"{p}-flush2"))
    seen["erin gets dave's chat"] = got(row, ERIN, f"{p}-dave")
    expected = {"bob gets dave's chat": True, "erin gets dave's chat": False}
    if row.event == "rename":
        seen["erin gets A's chat"] = await pushed_until(
            row, writes(row, ALICE, row.renamed, f"{p}-renamed"), ERIN, of(f"{p}-renamed"))
        assert await pushed_until(row, writes_to(row, ALICE, BOB, f"{p}-flush3"), BOB,
                                  of(f"{p}-flush3"))
        seen["bob gets A's chat"] = got(row, BOB, f"{p}-renamed")
        expected.update({"erin gets A's chat": True, "bob gets A's chat": False})
    return seen, expected


async def schedules(row):
    """A's schedule calls A's idle members in: never into the conference that took the tag;
    after a rename, into A under its new tag. Another conference's schedule, running beside it,
    shows that the work timer has looked at every schedule since the tag was taken."""
    start = int(time.time()) + 2
    await row.open(members=[(BOB, 0)], schedule_time=start)
    marker = record(row.tag + "-other", ALICE, [(ALICE, 0), (BOB, 0)], 0, start)
    made = await update(row.clients[ALICE], 1, marker)
    assert made["result"] == 1, made
    bob = await row.client(BOB)
    await bob.expect("schedule_connect", lambda b: b["tag"] == row.tag, SCHEDULE_WAIT)
    await row.apply()
    await row.take_by_carol()
    # What was sent before the take is read and dropped.
    await bob.drain(0.3)
    bob.frames = [f for f in bob.frames if f[0] != "schedule_connect"]
    after = row.renamed if row.event == "rename" else marker["tag"]
    # The first call after the take may come from a pass that began before it; the second
    # comes from a pass that began after it.
    for _ in range(2):
        await bob.expect("schedule_connect", lambda b: b["tag"] == after, SCHEDULE_WAIT)
    seen = {"called into the tag": [b for n, b in bob.frames
                                    if n == "schedule_connect" and b["tag"] == row.tag]}
    # Their schedules would go on calling the people of later rows in.
    left = [dict(marker, id=made["id"])] + ([row.record] if row.event == "rename" else [])
    for doc in left:
        assert (await update(row.clients[ALICE], 3, doc))["result"] == 1
    return seen, {"called into the tag": []}


async def member_rows(row):
    """Bob is A's moderator: not in the conference that took the tag, which Carol called him
    into; still in A under its new tag."""
    await row.open(members=[(BOB, MODERATOR)])
    await row.apply()
    await row.take_by_carol()
    await invite(row, CAROL, BOB)
    bob = row.clients[BOB]
    seen = {"moderator under the tag": bool(await grants_in(bob, BOB, row.tag) & MODERATOR)}
    expected = {"moderator under the tag": False}
    if row.event == "rename":
        seen["moderator under the new tag"] = bool(
            await grants_in(bob, BOB, row.renamed) & MODERATOR)
        expected["moderator under the new tag"] = True
    return seen, expected


async def invitations(row):
    """Alice called Bob into A: that lets him into no other conference under the tag, and still
    into A under its new tag."""
    await row.open()
    await invite(row, ALICE, BOB)
    if row.record:
        # Alice's client lists him now: a rename sends the list it shows.
        row.record["members"].append({"id": BOB[0], "grants": 0x2000})
    await row.apply()
    await row.take_by_carol()
    bob = row.clients[BOB]
    seen, expected = {"let in under the tag": await join(bob, row.tag)}, {"let in under the tag": 3}
    if row.event == "rename":
        seen["let in under the new tag"] = await join(bob, row.renamed)
        expected["let in under the new tag"] = 1
    return seen, expected


def where(row, key):
    """Where a tag or key puts something of A's: under the tag, under A's new tag, set aside
    under a key that no conference can hold (the tag, "#" and more), or elsewhere (the key)."""
    if key == row.tag:
        return "the tag"
    if key == row.renamed:
        return "the new tag"
    return "set aside" if key.startswith(row.tag + "#") else key


def a_place(row):
    """Where A's state is after the row's event and the take of its tag."""
    return "the new tag" if row.event == "rename" else "set aside"


async def handled(row, node, job):
    """Returns once the node's reports on the job sent so far are handled: a link's reports are
    handled in order, and an artifact without its conference session sent after them is refused
    in the log."""
    line = f"Cannot index recording artifact without conference_session_id (id: {job['job_id']},"
    before = row.server.log.count(line)
    unsessioned = {"schema": SCHEMA, "recording": {
        "job_id": job["job_id"], "conference_tag": job["payload"]["conference_tag"]}}
    await asyncio.to_thread(node.report, job["job_id"], "artifact_ready", data=unsessioned)
    assert await asyncio.to_thread(wait_for, lambda: row.server.log.count(line) > before)


async def readers_of(row, job, blob):
    """Who reads the file of the job's recording, and where the archive lists it: never for the
    tag's next holder, always where A's state is."""
    owner = await asyncio.to_thread(access_token, row.server, OWNER)
    status, doc = await asyncio.to_thread(archive, row.server, owner)
    assert status == 200, doc
    listed = [r["conference_tag"] for r in doc["recordings"] if r["id"] == job["job_id"]]
    seen = {"carol reads": await asyncio.to_thread(reads, row.server, CAROL, blob),
            "listed under": [where(row, t) for t in listed]}
    expected = {"carol reads": 403, "listed under": [a_place(row)]}
    if row.event == "rename":
        seen["bob reads"] = await asyncio.to_thread(reads, row.server, BOB, blob)
        expected["bob reads"] = 200
    return seen, expected


async def recordings(row):
    """A's recording, indexed before the event, stays with A."""
    stored = row.event != "end"
    await row.open(members=[(BOB, 0)] if stored else ())
    job = await row.recording(f"{row.tag}-a", row.recorder)
    blob = await asyncio.to_thread(record_job, row.server, row.recorder, job, "A's lesson")
    if stored:
        assert await asyncio.to_thread(reads, row.server, BOB, blob) == 200
    await row.apply()
    await row.take_by_carol()
    return await readers_of(row, job, blob)


async def recording_jobs(row):
    """The recorder holds A's recording job through the event and reports its first artifact
    only once the tag was taken: it lands with A, not with the tag's holder."""
    await row.open(members=[(BOB, 0)] if row.event != "end" else ())
    job = await row.recording(f"{row.tag}-a", row.recorder)
    await row.apply()
    await row.take_by_carol()
    blob = await asyncio.to_thread(record_job, row.server, row.recorder, job, "A's late lesson")
    return await readers_of(row, job, blob)


async def moderates(row, tag, link):
    """Whether the teacher, entering the conference under tag with the link, is its moderator."""
    answer, grants = await join_with_link(row.server.port, TEACHER, tag, link)
    return answer["result"] == 1 and bool((grants or 0) & MODERATOR)


def automatic_jobs(row, tag):
    """The automatic recording jobs of partner rooms that the first recorder got for tag."""
    return [j for j in row.recorder.received("job") if j["payload"].get("scope") == "partner_auto"
            and j["payload"]["conference_tag"] == tag]


async def partner_rooms(row):
    """A is partner A's room. In the conference that took its tag the room's teacher link gives
    no role, a join starts no automatic recording and the partner reads none of its recordings,
    while it still reads the room's own; after a rename the link works under the new tag, and
    the room records itself there."""
    link, job = await row.open_room()
    own = await asyncio.to_thread(record_job, row.server, row.recorder, job, "the room's lesson")
    await row.apply()
    await row.take_by_carol()
    seen = {"moderator by the link under the tag": await moderates(row, row.tag, link)}
    # A join submits the room's recording before its answer, and the first recorder is free:
    # by the time the holder's recording is indexed, a job for the tag would have come.
    holder = await row.recording(f"{row.tag}-holder", row.holders_recorder)
    theirs = await asyncio.to_thread(record_job, row.server, row.holders_recorder, holder,
                                     "Carol's")
    for who, blob in (("partner reads the holder's", theirs), ("partner reads the room's", own)):
        seen[who] = await asyncio.to_thread(reads, row.server, PARTNER_A, blob)
    seen["automatic recordings under the tag"] = len(automatic_jobs(row, row.tag))
    expected = {"moderator by the link under the tag": False,
                "partner reads the holder's": 403, "partner reads the room's": 200,
                "automatic recordings under the tag": 1}
    if row.event == "rename":
        seen["moderator by the link under the new tag"] = await moderates(row, row.renamed, link)
        seen["recorded under the new tag"] = bool(await asyncio.to_thread(
            wait_for, lambda: automatic_jobs(row, row.renamed), 15))
        expected.update({"moderator by the link under the new tag": True,
                         "recorded under the new tag": True})
    return seen, expected


def posted(row):
    """The data of every recording.ready the receiver got."""
    return [json.loads(base64.b64decode(e["body"]))["data"] for e in row.receiver.requests("/ok")]


async def webhooks(row):
    """A is partner A's room, and the recorder holds the job of its automatic recording through
    the event. The holder of the tag has a recording of its own indexed, then A's is reported:
    A's becomes the one recording.ready for the partner, naming A's room where A's state is,
    never the tag; the holder's is sent nowhere."""
    _, job = await row.open_room()
    await row.apply()
    await row.take_by_carol()
    holder = await row.recording(f"{row.tag}-holder", row.holders_recorder)
    await asyncio.to_thread(record_job, row.server, row.holders_recorder, holder, "Carol's",
                            False)
    # What the holder's recording queued is queued by now.
    await handled(row, row.holders_recorder, holder)
    await asyncio.to_thread(record_job, row.server, row.recorder, job, "A's late lesson")
    whose = {job["job_id"]: "A's", holder["job_id"]: "the holder's"}

    def ours():
        return [d for d in posted(row) if d["recording"]["id"] in whose]
    assert await asyncio.to_thread(
        wait_for, lambda: any(d["recording"]["id"] == job["job_id"] for d in ours())), \
        row.receiver.entries()
    queued = [k for (k,) in integration_rows(row.server, "select event_key from "
                                                         "webhook_deliveries") if k in whose]
    seen = {"queued": [whose[k] for k in queued],
            "sent": [whose[d["recording"]["id"]] for d in ours()],
            "room": [d["room"]["external_id"] for d in ours()],
            "room's tag": [where(row, d["room"]["tag"]) for d in ours()],
            "recording's tag": [where(row, d["recording"]["conference_tag"]) for d in ours()]}
    expected = {"queued": ["A's"], "sent": ["A's"], "room": [row.external],
                "room's tag": [a_place(row)], "recording's tag": [a_place(row)]}
    return seen, expected


# (store, the events it is checked for, the row). A temporary conference keeps no schedule and no
# stored member rows: its invitations are its members. A partner room's conference is a stored
# one: when its last participant leaves it keeps its tag, so its end frees nothing.
STORES = [
    ("history", ("delete", "rename", "end"), history),
    ("attachments", ("delete", "rename", "end"), attachments),
    ("statistics", ("delete", "rename", "end"), statistics),
    ("chat mutes", ("delete", "rename", "end"), chat_mutes),
    ("push", ("delete", "rename", "end"), push),
    ("schedules", ("delete", "rename"), schedules),
    ("member rows", ("delete", "rename"), member_rows),
    ("invitations", ("delete", "rename", "end"), invitations),
    ("recordings", ("delete", "rename", "end"), recordings),
    ("recording jobs", ("delete", "rename", "end"), recording_jobs),
    ("partner rooms", ("delete", "rename"), partner_rooms),
    ("webhooks", ("delete", "rename"), webhooks),
]
ROWS = [pytest.param(name, event, check, id=f"{name}-{event}")
        for name, events, check in STORES for event in events]


@pytest.mark.parametrize("name,event,check", ROWS)
def test_nothing_under_a_tag_passes_to_its_next_holder(server, sink, recorders, receiver, name,
                                                       event, check):
    tag = f"{name.replace(' ', '-')}-{event}"

    async def go():
        row = Row(server, sink, recorders, receiver[1], event, tag)
        try:
            return await check(row)
        finally:
            await row.close()
    seen, expected = run(go(), timeout=180)
    assert seen == expected, (name, event)
    assert "could not be set aside" not in server.log
