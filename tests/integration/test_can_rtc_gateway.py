"""Browser WebRTC endpoints placed on worker nodes of the role "rtc-translator", against the real
server. The nodes are fake (tests/tools/can_worker.py) and so are the browsers: WebSocket clients
that log on, join a conference, publish a camera and send "webrtc_offer" with SDP text; nobody
runs ICE, since the endpoint lives on the fake node.

Covers: an offer becoming "rtc.endpoint.start" on a node and its answer and candidates reaching
the browser; two browsers' endpoints and their candidate jobs on one node at once; a node's loss
giving "webrtc_route_lost"; silent nodes giving a retry on the next node and then the empty
answer at the offer timeout; events for an endpoint a node does not host changing nothing; the
local bridge taking offers while no rtc node is connected; and a subscription's relay receiver
given back when its node is lost or fails after answering, counted in packets at the endpoint."""
import asyncio
import contextlib
import json
import pathlib
import sys
import time

import pytest
import websockets

from frontend_server import wait_for
from media_client import rtp, settled, udp

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
from can_worker import CanWorker  # noqa: E402

TOKEN = "rtc-node-token-0123456789"
ALICE = (1101, "Alice", "alice", "wonderland")
BOB = (1102, "Bob", "bob", "builder")
TAG = "rtc-room"
CAMERA = 1
SPEAKER = 0x800
TIMEOUT_MS = 1000  # the smallest offer timeout there is


@pytest.fixture
def server(seeded_server):
    srv = seeded_server(
        users=[user + (1, 1) for user in (ALICE, BOB)],
        conferences=[{"id": 9, "founder_id": ALICE[0], "name": "Rtc", "tag": TAG, "type": 1}],
        members=[(9, user[0], SPEAKER) for user in (ALICE, BOB)],
        env={"MV_CAN_SERVICE_TOKEN": TOKEN, "MV_WEBRTC_EXTERNAL_RTC_ENABLED": "1",
             "MV_CAN_RTC_OFFER_TIMEOUT_MS": str(TIMEOUT_MS)})
    srv.nodes = []
    yield srv
    for node in srv.nodes:
        node.stop()


def answering(sdp_of=lambda job: "v=0 answer " + job["payload"]["peer_id"], candidate=True):
    """A node that answers every start job (and completes candidate and stop jobs)."""
    def on_job(job):
        payload = job["payload"]
        if job["job_type"] != "rtc.endpoint.start":
            return [{"type": "job_event", "job_id": job["job_id"], "status": "completed"}]
        replies = [{"type": "job_ack", "job_id": job["job_id"]},
                   {"type": "job_event", "job_id": job["job_id"], "status": "answer",
                    "data": {"endpoint_id": payload["endpoint_id"], "sdp": sdp_of(job)}}]
        if candidate:
            replies.append({"type": "job_event", "job_id": job["job_id"],
                            "status": "ice_candidate",
                            "data": {"candidate": "candidate:1 1 udp 1 127.0.0.1 9 typ host",
                                     "sdp_mid": "0"}})
        return replies
    return on_job


def silent(job):
    return []


def node(server, node_id, on_job, role="rtc-translator", caps=("rtc",)):
    w = CanWorker(server.port, TOKEN, node_id, role, capabilities=caps, on_job=on_job).start()
    server.nodes.append(w)
    return w


def jobs(w, job_type):
    return [f for f in w.received("job") if f["job_type"] == job_type]


class Browser:
    """A user's client WebSocket, with its camera published in the conference."""

    def __init__(self, record):
        self.record = record
        self.frames = []
        self.ws = None
        self.reader = None

    async def join(self, port):
        self.ws = await websockets.connect(f"ws://127.0.0.1:{port}/", max_size=None)
        self.reader = asyncio.create_task(self._read())
        await self.send("connect_request", {"login": self.record[2], "password": self.record[3],
                                            "control_instance_id": "inst-" + self.record[2]})
        assert (await self.expect("connect_response"))["result"] == 1
        await self.send("connect_to_conference_request", {
            "tag": TAG, "has_camera": True, "has_microphone": False,
            "has_demonstration": False})
        assert (await self.expect("connect_to_conference_response"))["result"] == 1
        await self.send("device_params", {"device_type": CAMERA})
        params = await self.expect("device_params")
        await self.send("device_connect", {
            "connect_type": 1, "device_type": CAMERA, "device_id": params["id"],
            "author_ssrc": params["ssrc"], "name": "camera"})
        self.camera = await self.expect("device_connect",
                                        lambda b: b["device_id"] == params["id"])
        return self

    async def _read(self):
        with contextlib.suppress(websockets.ConnectionClosed):
            async for text in self.ws:
                self.frames.append(json.loads(text))

    async def send(self, name, body):
        await self.ws.send(json.dumps({name: body}))

    def got(self, name, test=lambda body: True):
        return [f[name] for f in self.frames if name in f and test(f[name])]

    async def expect(self, name, test=lambda body: True, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            found = self.got(name, test)
            if found:
                return found[0]
            assert time.monotonic() < deadline, f"no {name} frame: {self.frames[-5:]}"
            await asyncio.sleep(0.01)

    async def offer(self, peer_id, endpoint_id, rtc_node_id=""):
        await self.send("webrtc_offer", {
            "peer_id": peer_id, "conference_tag": TAG, "scope": "video",
            "sdp": "v=0 offer " + peer_id, "device_id": self.camera["device_id"],
            "rtc_node_id": rtc_node_id, "endpoint_id": endpoint_id})

    async def close(self):
        if self.ws:
            await self.ws.close()
        if self.reader:
            self.reader.cancel()


async def wait_job(w, job_type, count=1, timeout=15):
    deadline = time.monotonic() + timeout
    while len(jobs(w, job_type)) < count:
        assert time.monotonic() < deadline, (job_type, w.received())
        await asyncio.sleep(0.01)
    return jobs(w, job_type)


def run(coro):
    asyncio.run(asyncio.wait_for(coro, 120))


def test_two_browsers_share_one_node_until_it_is_lost(server):
    rtc = node(server, "rtc-1", answering())

    async def scenario():
        alice = await Browser(ALICE).join(server.port)
        bob = await Browser(BOB).join(server.port)
        try:
            await alice.offer("alice-pub", "ep-a")
            await bob.offer("bob-pub", "ep-b")
            starts = await wait_job(rtc, "rtc.endpoint.start", 2)
            by_peer = {j["payload"]["peer_id"]: j for j in starts}
            job = by_peer["alice-pub"]
            assert job["job_id"].startswith("rtc-offer-")
            payload = job["payload"]
            assert payload["sdp"] == "v=0 offer alice-pub"
            assert payload["client_endpoint_id"] == "ep-a"
            assert payload["rtc_node_id"] == "rtc-1"
            assert payload["device_id"] == alice.camera["device_id"]
            assert payload["translator_host"] == "127.0.0.1"
            assert payload["translator_port"] > 0
            assert payload["endpoint_id"].endswith("|rtc-1|alice-pub|rtc-room|video|ep-a")

            # Both endpoints run on the one node at the same time: each browser gets its own
            # answer and candidate, addressed with the endpoint id it chose.
            for browser, peer, endpoint in ((alice, "alice-pub", "ep-a"),
                                            (bob, "bob-pub", "ep-b")):
                answer = await browser.expect("webrtc_answer")
                assert answer == {"peer_id": peer, "conference_tag": TAG, "scope": "video",
                                  "rtc_node_id": "rtc-1", "endpoint_id": endpoint,
                                  "sdp": "v=0 answer " + peer}, answer
                cand = await browser.expect("webrtc_ice_candidate")
                assert cand["endpoint_id"] == endpoint and cand["rtc_node_id"] == "rtc-1"
                assert cand["candidate"]["sdpMLineIndex"] == 0, cand
            # Offers on a node never reach the local bridge.
            assert "WebRTC offer received" not in server.log

            # The browser's candidate goes to the node that holds its endpoint, although the
            # endpoint's start job is still open there.
            await alice.send("webrtc_ice_candidate", {
                "peer_id": "alice-pub", "conference_tag": TAG, "scope": "video",
                "rtc_node_id": "rtc-1", "endpoint_id": "ep-a",
                "candidate": {"candidate": "candidate:2 1 udp 2 127.0.0.1 5000 typ host",
                              "sdpMid": "0", "sdpMLineIndex": 0}})
            ice = (await wait_job(rtc, "rtc.endpoint.ice"))[0]["payload"]
            assert ice["endpoint_id"] == payload["endpoint_id"]
            assert ice["candidate"] == "candidate:2 1 udp 2 127.0.0.1 5000 typ host"

            # The node goes away: both browsers learn that their route is gone.
            rtc.stop()
            for browser, peer, endpoint in ((alice, "alice-pub", "ep-a"),
                                            (bob, "bob-pub", "ep-b")):
                lost = await browser.expect("webrtc_route_lost")
                assert lost == {"conference_tag": TAG, "device_id": browser.camera["device_id"],
                                "endpoint_id": endpoint, "peer_id": peer,
                                "rtc_node_id": "rtc-1", "scope": "video"}, lost
        finally:
            await alice.close()
            await bob.close()

    run(scenario())
    # The line is written after the browsers are told.
    lost_line = "External RTC node lost, clients notified (node_id: rtc-1, endpoints: 2)"
    assert wait_for(lambda: lost_line in server.log), server.log[-2000:]


def test_silent_nodes_get_a_retry_then_the_browser_an_empty_answer(server):
    first = node(server, "rtc-a", silent)
    second = node(server, "rtc-b", silent)

    async def scenario():
        alice = await Browser(ALICE).join(server.port)
        try:
            sent = time.monotonic()
            await alice.offer("alice-pub", "ep-a")
            answer = await alice.expect("webrtc_answer", timeout=10)
            return sent, time.monotonic(), answer
        finally:
            await alice.close()

    sent, answered, answer = asyncio.run(asyncio.wait_for(scenario(), 60))
    # One timeout per node: the empty answer comes after two, naming the last node tried.
    elapsed = answered - sent
    assert 2 * TIMEOUT_MS / 1000 - 0.1 <= elapsed < 2 * TIMEOUT_MS / 1000 + 1.5, elapsed
    tried = [w for w in (first, second) if jobs(w, "rtc.endpoint.start")]
    assert len(tried) == 2
    starts = [jobs(w, "rtc.endpoint.start")[0] for w in tried]
    order = sorted(range(2), key=lambda i: starts[i]["server_time"])
    early, late = (tried[i] for i in order)
    assert answer == {"peer_id": "alice-pub", "conference_tag": TAG, "scope": "video",
                      "rtc_node_id": late.node_id, "endpoint_id": "ep-a", "sdp": ""}, answer
    gap = (starts[order[1]]["server_time"] - starts[order[0]]["server_time"]) / 1000
    assert TIMEOUT_MS / 1000 - 0.1 <= gap < TIMEOUT_MS / 1000 + 1.0, gap
    for w, start in ((early, starts[order[0]]), (late, starts[order[1]])):
        # Each silent node has its start job withdrawn and is told to drop the endpoint.
        cancel = w.wait_for(lambda f: f["type"] == "job_cancel", 5)
        assert cancel is not None and cancel["job_id"] == start["job_id"], w.received()
        stop = w.wait_for(lambda f: f.get("job_type") == "rtc.endpoint.stop", 5)
        assert stop is not None, w.received()
        assert stop["payload"] == {"endpoint_id": start["payload"]["endpoint_id"],
                                   "rtc_node_id": w.node_id}
    assert starts[0]["payload"]["endpoint_id"] != starts[1]["payload"]["endpoint_id"]
    assert (f"previous_node: {early.node_id}, next_node: {late.node_id}, reason: timeout"
            in server.log)


def test_events_for_an_endpoint_a_node_does_not_host_change_nothing(server):
    host = node(server, "rtc-host", silent)
    other = node(server, "rtc-other", silent)

    async def scenario():
        alice = await Browser(ALICE).join(server.port)
        try:
            await alice.offer("alice-pub", "ep-a", rtc_node_id="rtc-host")
            start = (await wait_job(host, "rtc.endpoint.start"))[0]
            job_id, endpoint = start["job_id"], start["payload"]["endpoint_id"]
            # (name, node that sends, status, data)
            cases = [
                ("answer from a node not holding the job", other, "answer",
                 {"endpoint_id": endpoint, "sdp": "v=0 forged"}),
                ("failure from a node not holding the job", other, "failed", {}),
                ("answer naming another endpoint", host, "answer",
                 {"endpoint_id": endpoint + "x", "sdp": "v=0 elsewhere"}),
                ("candidate naming another endpoint", host, "ice_candidate",
                 {"endpoint_id": "nobody", "candidate": "candidate:9"}),
                ("answer with a wrongly typed sdp", host, "answer",
                 {"endpoint_id": endpoint, "sdp": 5}),
            ]
            for name, sender, status, data in cases:
                sender.report(job_id, status, data=data)
            # The host's real answer is the first thing the browser hears, and no other node
            # was asked to take over.
            await asyncio.sleep(0.3)
            assert alice.got("webrtc_answer") == [], alice.frames
            assert alice.got("webrtc_ice_candidate") == [], alice.frames
            host.report(job_id, "answer", data={"sdp": "v=0 real"})
            answer = await alice.expect("webrtc_answer")
            assert answer["sdp"] == "v=0 real" and answer["rtc_node_id"] == "rtc-host", answer
            # Past the offer timeout the answered endpoint stays where it is.
            await asyncio.sleep(TIMEOUT_MS / 1000 + 0.5)
            assert len(alice.got("webrtc_answer")) == 1, alice.frames
            assert jobs(other, "rtc.endpoint.start") == []
            assert [f for f in host.received("job") if f["job_type"] == "rtc.endpoint.stop"] == []
        finally:
            await alice.close()

    run(scenario())


def test_offers_use_the_local_bridge_while_no_rtc_node_is_connected(server):
    # A worker of another role does not count.
    recorder = node(server, "rec-1", silent, role="recorder", caps=("rtc",))

    async def scenario():
        alice = await Browser(ALICE).join(server.port)
        try:
            await alice.offer("alice-local", "ep-l")
            deadline = time.monotonic() + 15
            while "WebRTC offer received (peer_id: alice-local" not in server.log:
                assert time.monotonic() < deadline, server.log[-3000:]
                await asyncio.sleep(0.05)
            # Once an rtc node is there, the next offer goes to it instead.
            rtc = node(server, "rtc-1", answering(candidate=False))
            await alice.offer("alice-node", "ep-n")
            answer = await alice.expect("webrtc_answer", lambda b: b["peer_id"] == "alice-node")
            assert answer["rtc_node_id"] == "rtc-1" and answer["sdp"] == "v=0 answer alice-node"
            assert "WebRTC offer received (peer_id: alice-node" not in server.log
        finally:
            await alice.close()

    run(scenario())
    assert recorder.received("job") == []


def deaf(job):
    """A node that answers start jobs and takes candidate jobs without a word, as a real one may:
    those jobs stay dispatched."""
    return answering(candidate=False)(job) if job["job_type"] == "rtc.endpoint.start" else []


def with_owner(seeded_server, **env):
    from test_admin_api import OWNER, SECRET
    srv = seeded_server(
        users=[user + (1, 1) for user in (ALICE, BOB)]
        + [(OWNER[0], OWNER[1], OWNER[2], OWNER[3], OWNER[0], OWNER[4])],
        conferences=[{"id": 9, "founder_id": ALICE[0], "name": "Rtc", "tag": TAG, "type": 1}],
        members=[(9, user[0], SPEAKER) for user in (ALICE, BOB)],
        env={"MV_CAN_SERVICE_TOKEN": TOKEN, "MV_WEBRTC_EXTERNAL_RTC_ENABLED": "1",
             "MV_CAN_RTC_OFFER_TIMEOUT_MS": str(TIMEOUT_MS), "MV_JWT_SECRET": SECRET, **env})
    srv.nodes = []
    return srv


def owner_token(server):
    from test_admin_api import OWNER
    from ws_client import tokens
    return tokens(server, OWNER[2], OWNER[3])[0]


def submit_render(server, owner, job_id):
    from test_admin_api import curl_json
    return curl_json(server, "POST", "admin_can_submit_job", token=owner,
                     body=json.dumps({"job_id": job_id, "job_type": "render"}))


def candidate(n):
    return {"peer_id": "alice-pub", "conference_tag": TAG, "scope": "video",
            "rtc_node_id": "rtc-1", "endpoint_id": "ep-a",
            "candidate": {"candidate": f"candidate:{n} 1 udp 2 127.0.0.1 {5000 + n} typ host",
                          "sdpMid": "0", "sdpMLineIndex": 0}}


@pytest.mark.parametrize("case", [
    # (settings, candidates sent, candidate jobs the node must get)
    ({}, 1050, 64),  # the per-endpoint default: the rest are dropped
    # No per-endpoint limit, a small table: candidate jobs a node took give way to new ones.
    ({"MV_CAN_MAX_ICE_CANDIDATES_PER_ENDPOINT": "0", "MV_CAN_MAX_JOBS": "50"}, 120, 120),
], ids=["capped-per-endpoint", "taken-jobs-give-way"])
def test_one_browsers_candidates_leave_room_in_the_job_table(seeded_server, case):
    env, sent, delivered = case
    server = with_owner(seeded_server, **env)
    try:
        rtc = node(server, "rtc-1", deaf)

        async def scenario():
            alice = await Browser(ALICE).join(server.port)
            bob = await Browser(BOB).join(server.port)
            try:
                await alice.offer("alice-pub", "ep-a")
                await alice.expect("webrtc_answer")
                for n in range(sent):
                    await alice.send("webrtc_ice_candidate", candidate(n))
                # Alice's frames are handled in order: once her next offer reaches the node,
                # every candidate before it has been handled.
                await alice.offer("alice-pub-2", "ep-a2")
                await wait_job(rtc, "rtc.endpoint.start", 2)
                await wait_job(rtc, "rtc.endpoint.ice", delivered, timeout=60)
                assert len(jobs(rtc, "rtc.endpoint.ice")) == delivered
                # Another browser's endpoint still gets its job.
                await bob.offer("bob-pub", "ep-b")
                await bob.expect("webrtc_answer", lambda b: b["sdp"])
            finally:
                await alice.close()
                await bob.close()

        run(scenario())
        status, reply = submit_render(server, owner_token(server), "after-candidates")
        assert status == 200, reply
    finally:
        for n in server.nodes:
            n.stop()


def test_browsers_endpoints_take_at_most_their_share_of_the_job_table(seeded_server):
    server = with_owner(seeded_server, MV_CAN_MAX_JOBS="10", MV_CAN_MAX_RTC_JOBS="5")
    try:
        rtc = node(server, "rtc-1", deaf)
        owner = owner_token(server)

        async def scenario():
            alice = await Browser(ALICE).join(server.port)
            try:
                for n in range(12):
                    await alice.offer(f"alice-{n}", f"ep-{n}")
                # Five endpoints are placed on the node; the others are answered empty at once.
                await wait_job(rtc, "rtc.endpoint.start", 5)
                for n in range(12):
                    await alice.expect("webrtc_answer", lambda b, n=n: b["peer_id"] == f"alice-{n}")
                answered = alice.got("webrtc_answer", lambda b: b["sdp"])
                assert len(answered) == 5, answered
                # While her endpoints run, other jobs still find room in the table.
                status, reply = submit_render(server, owner, "beside-endpoints")
                assert status == 200, reply
            finally:
                await alice.close()

        run(scenario())
        assert wait_for(lambda: "CAN RTC job limit exceeded" in server.log)
    finally:
        for n in server.nodes:
            n.stop()


def relay_receivers(server, owner):
    from test_admin_api import curl_json
    status, doc = curl_json(server, "GET", "admin_dashboard", token=owner)
    assert status == 200, doc
    return doc["media"]["active_receivers"]


# More offers under one peer than the receivers one viewer may hold of one stream (16).
REOFFERS = 20


def test_a_peer_offered_again_on_a_node_ends_the_earlier_endpoint(seeded_server):
    """Bob's browser subscribes to Alice's camera on a node again and again under one peer id:
    each new offer withdraws the earlier start job and has the node drop the earlier endpoint
    before the new one is started, and gives back the earlier peer's receiver, so every offer is
    served and the relay holds no more receivers than after the first. Bob's logout ends the
    last endpoint the same way."""
    server = with_owner(seeded_server)
    try:
        rtc = node(server, "rtc-1", answering(candidate=False))
        owner = owner_token(server)

        def watching(body):
            return body["peer_id"] == "bob-watch"

        async def scenario():
            alice = await Browser(ALICE).join(server.port)
            bob = await Browser(BOB).join(server.port)
            try:
                held = None
                for n in range(1, REOFFERS + 1):
                    await bob.send("webrtc_offer", {
                        "peer_id": "bob-watch", "conference_tag": TAG,
                        "scope": "video-subscribe", "sdp": f"v=0 offer {n}",
                        "device_id": alice.camera["device_id"], "rtc_node_id": "",
                        "endpoint_id": "ep-w"})
                    deadline = time.monotonic() + 15
                    while len(bob.got("webrtc_answer", watching)) < n:
                        assert time.monotonic() < deadline, (n, bob.frames[-5:])
                        await asyncio.sleep(0.01)
                    if n == 1:
                        held = await asyncio.to_thread(relay_receivers, server, owner)
                answers = bob.got("webrtc_answer", watching)
                assert [a["sdp"] for a in answers] == ["v=0 answer bob-watch"] * REOFFERS, \
                    [(n + 1, a["sdp"]) for n, a in enumerate(answers)]
                assert "too many receivers" not in server.log
                assert await asyncio.to_thread(relay_receivers, server, owner) == held

                starts = await wait_job(rtc, "rtc.endpoint.start", REOFFERS)
                stops = await wait_job(rtc, "rtc.endpoint.stop", REOFFERS - 1)
                assert {s["payload"]["endpoint_id"] for s in starts + stops} == \
                    {starts[0]["payload"]["endpoint_id"]}
                # On the node, each endpoint is dropped before its successor starts.
                order = [f["job_type"] for f in rtc.received("job")
                         if f["job_type"] in ("rtc.endpoint.start", "rtc.endpoint.stop")]
                assert order == ["rtc.endpoint.start", "rtc.endpoint.stop"] * (REOFFERS - 1) + \
                    ["rtc.endpoint.start"], order
                cancelled = [f["job_id"] for f in rtc.received("job_cancel")]
                assert cancelled == [s["job_id"] for s in starts[:-1]], cancelled

                await bob.send("disconnect", {})
                await wait_job(rtc, "rtc.endpoint.stop", REOFFERS)
                deadline = time.monotonic() + 15
                while len(rtc.received("job_cancel")) < REOFFERS:
                    assert time.monotonic() < deadline, rtc.received("job_cancel")
                    await asyncio.sleep(0.01)
                assert rtc.received("job_cancel")[-1]["job_id"] == starts[-1]["job_id"]
            finally:
                await alice.close()
                await bob.close()

        run(scenario())
    finally:
        for n in server.nodes:
            n.stop()


async def node_lost(rtc, bob, start):
    rtc.stop()
    await bob.expect("webrtc_route_lost", lambda b: b["peer_id"] == "bob-watch")


async def failed_after_answering(rtc, bob, start):
    rtc.report(start["job_id"], "failed")
    # The only node failed: the browser is told there is no endpoint, and the node to drop it.
    await bob.expect("webrtc_answer", lambda b: b["peer_id"] == "bob-watch" and not b["sdp"])
    stop = await asyncio.to_thread(
        rtc.wait_for, lambda f: f.get("job_type") == "rtc.endpoint.stop", 15)
    assert stop is not None and stop["payload"]["endpoint_id"] == \
        start["payload"]["endpoint_id"], rtc.received()


@pytest.mark.parametrize("end", [node_lost, failed_after_answering],
                         ids=["node-lost", "failed-after-answering"])
def test_a_subscription_on_a_node_gives_its_receiver_back_when_the_node_ends_it(seeded_server,
                                                                               end):
    """Bob's browser subscribes to Alice's camera through a worker node, which answers and
    takes the stream from the relay: every packet Alice sends reaches the endpoint. The node is
    lost, or reports the endpoint failed after it has answered: from then on the relay sends the
    endpoint nothing, and holds the receivers it held before the subscription."""
    server = with_owner(seeded_server)
    try:
        rtc = node(server, "rtc-1", answering(candidate=False))
        owner = owner_token(server)

        async def scenario():
            alice = await Browser(ALICE).join(server.port)
            bob = await Browser(BOB).join(server.port)
            endpoint = udp()  # the node's side of the endpoint, on the browsers' host
            sender = udp()
            camera = alice.camera

            def reached(text, packets=5):
                """Of packets Alice's camera sends now, how many reach the endpoint."""
                for i in range(packets):
                    sender.sendto(rtp(camera["author_ssrc"], i, text),
                                  ("127.0.0.1", camera["port"]))
                return sum(p[12:] == text for p in settled(endpoint, camera["port"]))
            try:
                before = await asyncio.to_thread(relay_receivers, server, owner)
                await bob.send("webrtc_offer", {
                    "peer_id": "bob-watch", "conference_tag": TAG, "scope": "video-subscribe",
                    "sdp": "v=0 offer", "device_id": camera["device_id"], "rtc_node_id": "",
                    "endpoint_id": "ep-w"})
                await bob.expect("webrtc_answer", lambda b: b["peer_id"] == "bob-watch")
                start = (await wait_job(rtc, "rtc.endpoint.start"))[0]
                payload = start["payload"]
                assert payload["receiver_ssrc"] and payload["translator_port"] == camera["port"]
                assert await asyncio.to_thread(relay_receivers, server, owner) == before + 1
                # The endpoint makes its address known to the relay, as the node would.
                endpoint.sendto(rtp(payload["receiver_ssrc"], 0), ("127.0.0.1", camera["port"]))
                settled(endpoint, camera["port"])
                assert reached(b"served") == 5

                await end(rtc, bob, start)
                assert reached(b"ended") == 0, "the relay still feeds the ended endpoint"
                assert await asyncio.to_thread(relay_receivers, server, owner) == before
            finally:
                endpoint.close()
                sender.close()
                await alice.close()
                await bob.close()

        run(scenario())
    finally:
        for n in server.nodes:
            n.stop()


# Receivers of one stream one viewer may hold: the one the server offers and his browser peers'.
VIEWER_BOUND = 16


def test_a_peer_offered_again_at_the_viewers_bound_is_served(seeded_server):
    """Bob holds as many receivers of Alice's camera as one viewer may: the one the server
    offered him at his join and fifteen browser peers on a node. A further peer is refused; an
    offer under the id of one of his own peers is served, since the peer it replaces ends first
    and gives its receiver back; the relay then holds what it held before."""
    server = with_owner(seeded_server)
    try:
        rtc = node(server, "rtc-1", answering(candidate=False))
        owner = owner_token(server)

        async def scenario():
            alice = await Browser(ALICE).join(server.port)
            bob = await Browser(BOB).join(server.port)

            async def subscribe(peer):
                """The answer to Bob's offer of a peer (its latest, when offered before)."""
                before = len(bob.got("webrtc_answer", lambda b: b["peer_id"] == peer))
                await bob.send("webrtc_offer", {
                    "peer_id": peer, "conference_tag": TAG, "scope": "video-subscribe",
                    "sdp": f"v=0 offer {peer}", "device_id": alice.camera["device_id"],
                    "rtc_node_id": "", "endpoint_id": "ep-" + peer})
                deadline = time.monotonic() + 15
                while True:
                    answers = bob.got("webrtc_answer", lambda b: b["peer_id"] == peer)
                    if len(answers) > before:
                        return answers[-1]
                    assert time.monotonic() < deadline, (peer, bob.frames[-5:])
                    await asyncio.sleep(0.01)
            try:
                for n in range(VIEWER_BOUND - 1):
                    assert (await subscribe(f"w{n}"))["sdp"], n
                held = await asyncio.to_thread(relay_receivers, server, owner)
                assert (await subscribe("one-too-many"))["sdp"] == "", "the bound was not reached"

                again = await subscribe("w0")
                assert again["sdp"] == "v=0 answer w0", again
                assert await asyncio.to_thread(relay_receivers, server, owner) == held
                starts = await wait_job(rtc, "rtc.endpoint.start", VIEWER_BOUND)
                first = next(s for s in starts if s["payload"]["peer_id"] == "w0")
                stop = await asyncio.to_thread(
                    rtc.wait_for, lambda f: f.get("job_type") == "rtc.endpoint.stop", 15)
                assert stop is not None and \
                    stop["payload"]["endpoint_id"] == first["payload"]["endpoint_id"], stop
            finally:
                await alice.close()
                await bob.close()

        run(scenario())
    finally:
        for n in server.nodes:
            n.stop()
