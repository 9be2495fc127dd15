"""Clients of the media path for the integration tests: a logged-on member's WebSocket from a
chosen loopback host (127.0.0.1, .2 and .3 stand for distinct hosts), RTP over UDP from such a
host, the relay's key packet and UDP test, WebSocket media frames, and python3-aiortc peers
(tests/tools/aiortc_bridge_peer.py) signalled through a member's connection."""
import asyncio
import contextlib
import hashlib
import hmac
import json
import socket
import struct
import time

import websockets

from conftest import SOURCE_DIR
from ws_client import ANSWER_WAIT, password_logon, split, token_logon

PEER = SOURCE_DIR / "tests" / "tools" / "aiortc_bridge_peer.py"
MICROPHONE = 4
CAMERA = 1

# The members the media tests seat, each on a host of its own, and the role that lets a member
# send camera and microphone.
ALICE = (1001, "Alice", "alice", "wonderland")
BOB = (1002, "Bob", "bob", "builder")
CAROL = (1003, "Carol", "carol", "singer")
HOSTS = {ALICE: "127.0.0.1", BOB: "127.0.0.2", CAROL: "127.0.0.3"}
SPEAKER = 0x800
# The server settings under which every session line (a logon, a stale mark, a take-over) is in
# the log, for tests that wait for them.
SESSION_LINES = {"MV_LOG_SOURCE_BURST": "1000000", "MV_LOG_LINES_PER_SECOND": "1000000"}


def meeting(tag, founder=ALICE, users=(ALICE, BOB, CAROL)):
    """Seed data for one stored conference (id 7) named by `tag` whose members are all speakers."""
    return {"users": [user + (1, 1) for user in users],
            "conferences": [{"id": 7, "founder_id": founder[0], "name": "Weekly", "tag": tag,
                             "type": 1}],
            "members": [(7, user[0], SPEAKER) for user in users]}


def run(coro, seconds):
    """Runs one test's client side, failing it after `seconds`."""
    return asyncio.run(asyncio.wait_for(coro, seconds))


class Member:
    """One logged-on command connection. A reader keeps every text frame until it is expected;
    WebRTC answers and candidates go straight to the peer that offered them."""

    def __init__(self, ws, answer):
        self.ws = ws
        self.answer = answer  # the connect_response: "access_token", "secure_key", "id"
        self.frames = []
        self.arrived = asyncio.Event()
        self.peers = {}  # peer_id -> Peer
        self.reader = asyncio.create_task(self._read())

    async def _read(self):
        with contextlib.suppress(websockets.ConnectionClosed):
            async for text in self.ws:
                if not isinstance(text, str):
                    continue
                name, body = split(text)
                peer = None
                if name in ("webrtc_answer", "webrtc_ice_candidate") and isinstance(body, dict):
                    peer = self.peers.get(body.get("peer_id"))
                if peer:
                    await peer.signal(name, body)
                    continue
                self.frames.append((name, body))
                self.arrived.set()

    async def expect(self, name, test=lambda body: True, timeout=ANSWER_WAIT):
        """The first frame of that name whose body passes the test, kept or still to come."""
        deadline = time.monotonic() + timeout
        while True:
            for i, (n, body) in enumerate(self.frames):
                if n == name and test(body):
                    del self.frames[i]
                    return body
            self.arrived.clear()
            left = deadline - time.monotonic()
            assert left > 0, f"no {name} frame; kept: {self.frames}"
            with contextlib.suppress(asyncio.TimeoutError):
                await asyncio.wait_for(self.arrived.wait(), left)

    async def send(self, name, body):
        await self.ws.send(json.dumps({name: body}))

    async def join(self, tag, camera=False, microphone=True):
        await self.send("connect_to_conference_request", {
            "tag": tag, "has_camera": camera, "has_microphone": microphone,
            "has_demonstration": False})
        joined = await self.expect("connect_to_conference_response")
        assert joined["result"] == 1, joined

    async def announce(self, device_type=MICROPHONE, device_id=None, ssrc=None):
        """Announces a capture device (a new one unless both identifiers are given) and returns
        the author's device_connect."""
        if device_id is None:
            await self.send("device_params", {"device_type": device_type})
            params = await self.expect("device_params")
            device_id, ssrc = params["id"], params["ssrc"]
        await self.send("device_connect", {
            "connect_type": 1, "device_type": device_type, "device_id": device_id,
            "author_ssrc": ssrc, "name": "device"})
        return await self.expect("device_connect", lambda b: b["connect_type"] == 1
                                 and b["device_id"] == device_id)

    async def offered(self, device_id):
        """The receiver announcement of another member's device."""
        return await self.expect("device_connect", lambda b: b["connect_type"] == 2
                                 and b["device_id"] == device_id)

    async def challenged(self, ssrc, timeout=ANSWER_WAIT):
        """The relay's next "media_proof" challenge for one of this session's SSRCs."""
        return await self.expect("media_proof", lambda b: b["ssrc"] == ssrc, timeout)

    async def close(self):
        self.reader.cancel()
        with contextlib.suppress(Exception):
            await self.ws.close()


async def log_on(port, user, host="127.0.0.1"):
    """user: (id, name, login, password); the connection comes from host."""
    ws, answer = await password_logon(port, user[2], user[3], host)
    assert answer["result"] == 1, answer
    return Member(ws, answer)


async def media_channel(port, access_token, host="127.0.0.1"):
    """A WebSocket-media logon under a member's access token."""
    ws, answer = await token_logon(port, access_token, host, channel_type=1)
    assert answer["result"] == 1, answer
    return ws


def media_frame(ssrc, port, payload):
    """A WebSocket media frame: channel 1, the binding's SSRC, the relay port, the datagram."""
    return struct.pack("!BBIHH", 1, 0, ssrc, port, 0) + payload


def udp(host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 0))
    return s


def rtp(ssrc, seq, payload=b"", pt=111):
    return struct.pack("!BBHII", 0x80, pt, seq, 0, ssrc) + payload


def payload_of(packet):
    return packet[12:]


def udp_test_packet(ssrc=0x01020304):
    """An RTCP APP packet whose name word is 5: the relay echoes it to its sender."""
    return struct.pack("!BBHII", 0x80, 204, 4, ssrc, 5) + b"12345678"


def media_proof(access_token, ssrc, nonce=""):
    """What proves an SSRC to the relay: HMAC-SHA256 keyed with the session's access token over
    "mv-media-proof", the SSRC (4 bytes, big-endian) and, to answer a "media_proof" challenge,
    the text of its nonce. Without a nonce it is the SSRC's first key, good for one address."""
    return hmac.new(access_token.encode(),
                    b"mv-media-proof" + struct.pack("!I", ssrc) + nonce.encode(),
                    hashlib.sha256).digest()


def key_packet(ssrc, key):
    """The relay's key packet: a bare RTP header with the SSRC, then the key as the payload."""
    return rtp(ssrc, 0, key, pt=96)


def settled(sock, port, timeout=5):
    """What the relay port sent to the socket up to now: the socket asks for the UDP test echo
    and returns the datagrams that came before it. The relay handles each port's datagrams in
    arrival order and sends to each receiver in order, so whatever it did with datagrams that
    reached the port before the request has arrived before the echo.
    What already waits in the socket is read first: a socket left unread while media flows to it
    fills its receive buffer, and the kernel would then drop the echo itself."""
    before = []
    sock.setblocking(False)
    try:
        while True:
            before.append(sock.recv(65536))
    except BlockingIOError:
        pass
    probe = udp_test_packet(port)
    sock.sendto(probe, ("127.0.0.1", port))
    sock.settimeout(timeout)
    while True:
        data = sock.recv(65536)
        if data == probe:
            return before
        before.append(data)


def receive_until(sock, wanted, timeout=5):
    """Datagrams up to and including the first whose payload is wanted."""
    sock.settimeout(timeout)
    got = []
    while True:
        got.append(sock.recv(65536))
        if payload_of(got[-1]) == wanted:
            return got


class Peer:
    """A python3-aiortc peer in the role "publish-audio", "publish-video", "subscribe-audio" or
    "subscribe-video", offered through a member's connection with the given webrtc_offer fields
    (peer_id, conference_tag, scope, device_id). Keeps the arrival time of every RTP packet its
    receiver took."""

    def __init__(self, member, role, offer):
        self.member = member
        self.role = role
        self.offer = offer
        self.rtp = []
        self.states = []

    async def start(self):
        self.member.peers[self.offer["peer_id"]] = self
        self.proc = await asyncio.create_subprocess_exec(
            "/usr/bin/python3", str(PEER), self.role, stdin=asyncio.subprocess.PIPE,
            stdout=asyncio.subprocess.PIPE, limit=1 << 24)
        self.events = asyncio.create_task(self._events())

    async def _events(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                return
            event = json.loads(line)
            if event["event"] == "offer":
                await self.member.send("webrtc_offer", dict(self.offer, sdp=event["sdp"]))
            elif event["event"] == "candidate":
                await self.member.send("webrtc_ice_candidate", {
                    "peer_id": self.offer["peer_id"],
                    "conference_tag": self.offer["conference_tag"],
                    "scope": self.offer["scope"], "candidate": {
                        "candidate": event["candidate"], "sdpMid": event["mid"],
                        "sdpMLineIndex": 0}})
            elif event["event"] == "rtp":
                self.rtp.append(time.monotonic())
            elif event["event"] == "state":
                self.states.append(event["state"])

    async def _write(self, obj):
        self.proc.stdin.write((json.dumps(obj) + "\n").encode())
        await self.proc.stdin.drain()

    async def signal(self, name, body):
        if name == "webrtc_answer":
            assert body["sdp"], f"offer of {self.offer['peer_id']} refused"
            await self._write({"cmd": "answer", "sdp": body["sdp"]})
        else:
            c = body["candidate"]
            await self._write({"cmd": "candidate", "candidate": c["candidate"],
                               "mid": c["sdpMid"]})

    def received_since(self, moment):
        return sum(1 for t in self.rtp if t > moment)

    async def stop(self):
        with contextlib.suppress(Exception):
            await self._write({"cmd": "quit"})
        try:
            await asyncio.wait_for(self.proc.wait(), 15)
        except asyncio.TimeoutError:
            self.proc.kill()
            await self.proc.wait()
        self.events.cancel()
