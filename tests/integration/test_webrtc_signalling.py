"""WebRTC signalling of the real server, with headless Chromium as the browsers.

Two users each drive one Chromium page (tests/tools/chromium_bridge_peer.py) over their own
WebSocket: the page publishes its fake camera through "webrtc_offer" and subscribes to the other
user's camera. The server, both pages and the clients run inside a network namespace of the
test's own with only lo up, so ICE stays on loopback. Also: the refusals of offers whose device
is unknown or not the sender's, the routes list, a stale restore that keeps the peers, and a
closed connection whose peers end once its grace has run out."""
import asyncio
import contextlib
import ctypes
import json
import os
import time

import pytest
import websockets

import netns
from conftest import SOURCE_DIR
from media_client import SESSION_LINES
from ws_client import logged_on

pytestmark = pytest.mark.skipif(
    not netns.can_make_namespaces() or not os.access("/usr/bin/chromium", os.X_OK)
    or not os.access("/usr/bin/chromedriver", os.X_OK),
    reason="needs root, ip netns, chromium and chromium-driver")

ALICE = (1001, "Alice", "alice", "wonderland")
BOB = (1002, "Bob", "bob", "builder")
TAG = "webrtc-weekly"
CAMERA = 1
SPEAKER = 0x800
PAGE = SOURCE_DIR / "tests" / "tools" / "chromium_bridge_peer.py"
CLONE_NEWNET = 0x40000000


@contextlib.contextmanager
def inside(ns):
    """Moves this thread (and what it starts from now on) into the namespace, and back."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        assert libc.setns(target, CLONE_NEWNET) == 0, ctypes.get_errno()
        try:
            yield
        finally:
            assert libc.setns(home, CLONE_NEWNET) == 0, ctypes.get_errno()
    finally:
        os.close(target)
        os.close(home)


def name_of(frame):
    return next(iter(json.loads(frame)))


def body_of(frame):
    return next(iter(json.loads(frame).values()))


class User:
    """One user's WebSocket (replaced at a restore) and the frames the signalling pump did not
    take."""

    def __init__(self, record):
        self.record = record
        self.ws = None
        self.frames = asyncio.Queue()
        self.order = {}  # peer_id -> "answer" / "candidate", in arrival order
        self.pump = None

    async def logon(self, port):
        self.ws, answer = await logged_on(port, self.record,
                                          control_instance_id="inst-" + self.record[2])
        return answer

    async def expect(self, name, test=lambda body: True, timeout=20, reader=False):
        """The next frame of that name that passes the test; reader: read the socket directly
        (before the pump runs)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"no {name} frame"
            frame = await asyncio.wait_for(
                self.ws.recv() if reader else self.frames.get(), left)
            if isinstance(frame, str) and name_of(frame) == name and test(body_of(frame)):
                return body_of(frame)

    async def send(self, name, body):
        # Frames sent while the connection is down are lost, as a browser's would be.
        with contextlib.suppress(websockets.ConnectionClosed):
            await self.ws.send(json.dumps({name: body}))


class Page:
    """One Chromium page, driven over the lines of chromium_bridge_peer.py."""

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            "/usr/bin/python3", str(PAGE), stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE, limit=1 << 24)
        self.stats = {}
        self.history = {}  # role -> [(time, framesDecoded)]
        line = await asyncio.wait_for(self.proc.stdout.readline(), 90)
        assert json.loads(line)["event"] == "ready", line

    async def send(self, obj):
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())
        await self.proc.stdin.drain()

    async def stop(self):
        with contextlib.suppress(Exception):
            await self.send({"cmd": "quit"})
        try:
            await asyncio.wait_for(self.proc.wait(), 30)
        except asyncio.TimeoutError:
            self.proc.kill()
            await self.proc.wait()

    def decoded(self, role):
        return self.stats.get(role, {}).get("framesDecoded", 0)


# What the client writes besides the SDP: every relay identifier deliberately wrong, since the
# server binds offers from its own registries.
BOGUS = {"author_ssrc": 1, "receiver_ssrc": 1, "port": 9}


async def browser_pump(user, page, offers):
    """Offers and candidates of the page go to the user's current WebSocket."""
    while True:
        line = await page.proc.stdout.readline()
        if not line:
            return
        event = json.loads(line)
        role = event.get("role")
        if event["event"] == "offer":
            body = dict(offers[role], sdp=event["sdp"], **BOGUS)
            await user.send("webrtc_offer", body)
        elif event["event"] == "candidate":
            o = offers[role]
            await user.send("webrtc_ice_candidate", {
                "peer_id": o["peer_id"], "conference_tag": o["conference_tag"],
                "scope": o["scope"], "candidate": {
                    "candidate": event["candidate"], "sdpMid": event["mid"],
                    "sdpMLineIndex": 0}})
        elif event["event"] == "stats":
            page.stats[role] = event
            page.history.setdefault(role, []).append((time.monotonic(),
                                                     event.get("framesDecoded", 0)))


async def ws_pump(user, page, roles):
    """Answers and candidates for the page's peers go to it; every other frame is queued."""
    ws = user.ws
    with contextlib.suppress(websockets.ConnectionClosed):
        async for frame in ws:
            if not isinstance(frame, str):
                continue
            name, body = name_of(frame), body_of(frame)
            role = roles.get(body.get("peer_id")) if isinstance(body, dict) else None
            if name == "webrtc_answer" and role and body["sdp"]:
                user.order.setdefault(body["peer_id"], []).append("answer")
                await page.send({"cmd": "answer", "role": role, "sdp": body["sdp"]})
            elif name == "webrtc_ice_candidate" and role:
                user.order.setdefault(body["peer_id"], []).append("candidate")
                c = body["candidate"]
                await page.send({"cmd": "candidate", "role": role, "candidate": c["candidate"],
                                 "mid": c["sdpMid"]})
            else:
                await user.frames.put(frame)


# Alice and Bob, speakers of the conference: their cameras are seen by the other members.
MEETING = {"users": [user + (1, 1) for user in (ALICE, BOB)],
           "conferences": [{"id": 7, "founder_id": 1001, "name": "Weekly", "tag": TAG,
                            "type": 1}],
           "members": [(7, user[0], SPEAKER) for user in (ALICE, BOB)]}


async def grows(page, role, seconds=4.0):
    """Whether the role's decoded frames grow over the next seconds."""
    before = page.decoded(role)
    await asyncio.sleep(seconds)
    return page.decoded(role) > before


def test_two_browsers_see_each_other_through_the_servers_signalling(seeded_server):
    with netns.namespace() as ns, inside(ns):
        # The scenario waits for session lines of the log: none is held back.
        server = seeded_server(**MEETING, extra="[WebRTC]\nBindAddress = 127.0.0.1\n",
                               env=SESSION_LINES)
        try:
            asyncio.run(asyncio.wait_for(scenario(server), 400))
        finally:
            code, _ = server.stop()
        assert code == 0, server.log


async def scenario(server):
    alice, bob = User(ALICE), User(BOB)
    pages = {}
    tasks = []
    try:
        for user in (alice, bob):
            await user.logon(server.port)
            pages[user] = Page()
        await asyncio.gather(*(p.start() for p in pages.values()))
        cameras = {}
        for user in (alice, bob):
            user.pump = asyncio.create_task(ws_pump(user, pages[user], {}))
            await user.send("connect_to_conference_request", {
                "tag": TAG, "has_camera": True, "has_microphone": False,
                "has_demonstration": False})
            joined = await user.expect("connect_to_conference_response")
            assert joined["result"] == 1, joined
        for user in (alice, bob):
            await user.send("device_params", {"device_type": CAMERA})
            params = await user.expect("device_params")
            await user.send("device_connect", {
                "connect_type": 1, "device_type": CAMERA, "device_id": params["id"],
                "author_ssrc": params["ssrc"], "name": "camera"})
            cameras[user] = await user.expect(
                "device_connect", lambda b, i=params["id"]: b["device_id"] == i)

        # The routes list holds worker nodes only: none here.
        await alice.send("webrtc_routes_request", {})
        routes = await alice.frames.get()
        while name_of(routes) != "webrtc_routes":
            routes = await alice.frames.get()
        assert routes == '{"webrtc_routes":{"routes":[]}}'

        # Refusals: a device nobody holds, and a publish of the other user's camera.
        await alice.send("webrtc_offer", {"peer_id": "ghost", "conference_tag": TAG,
                                          "scope": "video-subscribe", "sdp": "v=0",
                                          "device_id": 17})
        gone = await alice.expect("device_disconnect")
        assert gone == {"type": 0, "device_id": 17, "client_id": 0}
        refused = await alice.expect("webrtc_answer", lambda b: b["peer_id"] == "ghost")
        assert refused["sdp"] == ""
        await alice.send("webrtc_offer", {"peer_id": "thief", "conference_tag": TAG,
                                          "scope": "video", "sdp": "v=0",
                                          "device_id": cameras[bob]["device_id"]})
        refused = await alice.expect("webrtc_answer", lambda b: b["peer_id"] == "thief")
        assert refused["sdp"] == ""

        # Each page publishes its camera and subscribes to the other's.
        offers = {}
        for user, other in ((alice, bob), (bob, alice)):
            name = user.record[2]
            offers[user] = {
                "publish": {"peer_id": f"{name}-pub", "conference_tag": TAG, "scope": "video",
                            "device_id": cameras[user]["device_id"]},
                "subscribe": {"peer_id": f"{name}-sub", "conference_tag": TAG,
                              "scope": "video-subscribe",
                              "device_id": cameras[other]["device_id"]}}
            roles = {o["peer_id"]: role for role, o in offers[user].items()}
            user.pump.cancel()
            user.pump = asyncio.create_task(ws_pump(user, pages[user], roles))
            tasks.append(asyncio.create_task(browser_pump(user, pages[user], offers[user])))
        # As a browser does, each page offers both at once: the subscribe leaves while its own
        # publish and the camera it asks for are still connecting.
        for user in (alice, bob):
            await pages[user].send({"cmd": "offer", "role": "publish"})
            await pages[user].send({"cmd": "offer", "role": "subscribe"})

        deadline = time.monotonic() + 60
        while not all(pages[u].decoded("subscribe") > 0 for u in (alice, bob)):
            if time.monotonic() > deadline:
                pytest.fail(json.dumps({u.record[2]: pages[u].stats for u in pages}))
            await asyncio.sleep(0.5)
        for user in (alice, bob):
            assert await grows(pages[user], "subscribe"), user.record[2]
            for peer, order in user.order.items():
                assert order[0] == "answer", (peer, order)
                assert "candidate" in order, (peer, order)
            assert pages[user].stats["subscribe"]["codec"] == "video/H264"

        # Alice's connection drops and she comes back within the grace: her peers go on, and
        # answers or notices for them now reach the new connection.
        alice.pump.cancel()
        alice.ws.transport.abort()
        await wait_log(server, "Logout :: Command session stale")
        dropped = time.monotonic()
        await alice.logon(server.port)
        alice.pump = asyncio.create_task(ws_pump(alice, pages[alice], {
            o["peer_id"]: role for role, o in offers[alice].items()}))
        await wait_log(server, "WebRTC session route replaced after stale restore")
        await asyncio.sleep(max(0.0, 24 - (time.monotonic() - dropped)))
        assert "WebRTC session ended" not in server.log
        for user in (alice, bob):
            assert await grows(pages[user], "subscribe"), user.record[2]

        # Bob's connection closes for good: once its grace is over his peers end, so Alice
        # decodes nothing more of his camera.
        bob.pump.cancel()
        await bob.ws.close()
        await wait_log(server, "WebRTC session ended, its peers end (owners: 1)", timeout=45)
        await asyncio.sleep(2)
        assert not await grows(pages[alice], "subscribe", 3.0)
    finally:
        for t in tasks + [u.pump for u in (alice, bob) if u.pump]:
            t.cancel()
        await asyncio.gather(*(p.stop() for p in pages.values() if hasattr(p, "proc")),
                             return_exceptions=True)
        for user in (alice, bob):
            if user.ws:
                with contextlib.suppress(Exception):
                    await user.ws.close()


async def wait_log(server, text, timeout=20):
    deadline = time.monotonic() + timeout
    while text not in server.log:
        assert time.monotonic() < deadline, f"{text!r} not in the log:\n{server.log[-4000:]}"
        await asyncio.sleep(0.1)
