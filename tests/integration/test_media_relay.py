"""The media relay of the real server: the media address list and the relay ports behind it,
the UDP test echo, WebSocket media frames carried to a relay port and answered as binary frames,
refusals (a stranger's subscribe, media frames without a media logon or to other ports), and,
once two clients can join one conference, RTP from ffmpeg relayed unchanged to the other client
after latching."""
import asyncio
import json
import socket
import struct
import subprocess

import pytest

from frontend_server import wait_for
from ws_client import body_of, connect, drain, logged_on, logon, recv_body

SECRET = "media-integration-secret-0123456789"
ALICE = (1001, "Alice", "alice", "wonderland")
BOB = (1002, "Bob", "bob", "builder")
CONFERENCE_TAG = "relay-weekly"


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 90))


def free_udp_pair():
    """A port p such that p and p + 1 are both free for UDP on every address now."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("0.0.0.0", 0))
            port = probe.getsockname()[1]
        if port >= 65535:
            continue
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as a, \
                    socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as b:
                a.bind(("0.0.0.0", port))
                b.bind(("0.0.0.0", port + 1))
            return port
        except OSError:
            continue
    pytest.fail("no two consecutive free UDP ports")


def udp(host="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 0))
    s.settimeout(5)
    return s


def rtp(ssrc, seq, payload=b"", pt=111):
    return struct.pack("!BBHII", 0x80, pt, seq, 0, ssrc) + payload


def udp_test_packet(ssrc=0x01020304):
    """An RTCP APP packet whose name word is 5: the relay's UDP test."""
    return struct.pack("!BBHII", 0x80, 204, 4, ssrc, 5) + b"12345678"


def receive_all(sock, quiet=1.0):
    out = []
    sock.settimeout(quiet)
    try:
        while True:
            out.append(sock.recv(65536))
    except socket.timeout:
        pass
    return out


@pytest.fixture
def server(seeded_server):
    start = free_udp_pair()
    srv = seeded_server(
        users=[user + (1, 1) for user in (ALICE, BOB)],
        conferences=[{"id": 7, "founder_id": 1001, "name": "Weekly", "tag": CONFERENCE_TAG,
                      "type": 1}],
        members=[(7, user[0]) for user in (ALICE, BOB)],
        env={"MV_JWT_SECRET": SECRET}, extra=f"[Translator]\nStartPort = {start}\nCount = 2\n")
    srv.relay_ports = [start, start + 1]
    return srv


QUIET = 0.7  # seconds without a frame after which a client has all there was


async def device(ws, device_type=4):
    """Asks for a device id and SSRC, announces the device; the author's device_connect."""
    await ws.send(json.dumps({"device_params": {"device_type": device_type}}))
    params = await recv_body(ws, "device_params")
    await ws.send(json.dumps({"device_connect": {
        "connect_type": 1, "device_type": device_type, "device_id": params["id"],
        "author_ssrc": params["ssrc"], "name": "mic"}}))
    return await recv_body(ws, "device_connect")


def test_media_addresses_list_the_relay_ports_and_each_port_echoes_the_udp_test(server):
    async def go():
        ws, _ = await logged_on(server.port, ALICE, settle=0.3)
        await ws.send(json.dumps({"request_media_addresses": {}}))
        listed = await recv_body(ws, "media_addresses_list")
        await ws.close()
        async with connect(server.port) as stranger:
            await stranger.send(json.dumps({"request_media_addresses": {}}))
            unanswered = await drain(stranger, QUIET)
        return listed, unanswered
    listed, unanswered = run(go())
    assert listed == [f"rtp://127.0.0.1:{p}" for p in server.relay_ports] + \
        [f"ws://127.0.0.1:{server.port}"], listed
    assert unanswered == []
    sock = udp()
    for port in server.relay_ports:
        probe = udp_test_packet(port)
        sock.sendto(probe, ("127.0.0.1", port))
        data, source = sock.recvfrom(65536)
        assert data == probe and source == ("127.0.0.1", port)
    sock.close()


def media_frame(ssrc, port, payload):
    return struct.pack("!BBIHH", 1, 0, ssrc, port, 0) + payload


def test_websocket_media_frames_reach_the_relay_only_from_a_media_logon(server):
    relay = server.relay_ports[1]
    elsewhere = udp()
    probe = udp_test_packet()

    async def go():
        control, answer = await logged_on(server.port, ALICE, settle=0.3)
        # Without a media logon frames go nowhere.
        await control.send(media_frame(77, relay, probe))
        from_control = await drain(control, QUIET)
        async with connect(server.port) as media:
            attached = await logon(media, access_token=answer["access_token"], channel_type=1)
            assert body_of(attached[-1])["result"] == 1
            # A port that is not a relay port is never sent to.
            await media.send(media_frame(78, elsewhere.getsockname()[1], probe))
            await media.send(media_frame(77, relay, probe))
            reply = await asyncio.wait_for(media.recv(), 10)
        await control.close()
        return from_control, reply
    from_control, reply = run(go())
    assert [f for f in from_control if isinstance(f, bytes)] == []
    assert isinstance(reply, bytes)
    assert reply == struct.pack("!BBIHH", 1, 0, 77, relay, 2) + probe
    assert receive_all(elsewhere, 0.5) == []
    elsewhere.close()


def test_a_strangers_subscribe_gets_no_media(server):
    async def go():
        alice, _ = await logged_on(server.port, ALICE, settle=0.3)
        bob, _ = await logged_on(server.port, BOB, settle=0.3)
        announced = await device(alice)
        await bob.send(json.dumps({"device_params": {"device_type": 4}}))
        bob_params = await recv_body(bob, "device_params")
        await bob.send(json.dumps({"renderer_connect": {
            "device_id": announced["device_id"], "ssrc": bob_params["ssrc"]}}))
        await drain(bob, 0.3)
        return alice, bob, announced, bob_params

    async def finish(alice, bob):
        await alice.close()
        await bob.close()

    async def whole():
        alice, bob, announced, bob_params = await go()
        assert announced["connect_type"] == 1 and announced["port"] in server.relay_ports
        listener = udp()
        listener.sendto(rtp(bob_params["ssrc"], 0), ("127.0.0.1", announced["port"]))
        author = udp()
        for seq in range(1, 6):
            author.sendto(rtp(announced["author_ssrc"], seq, b"x" * 40),
                          ("127.0.0.1", announced["port"]))
        got = receive_all(listener, 1.0)
        listener.close()
        author.close()
        await finish(alice, bob)
        return got
    assert run(whole()) == []
    assert wait_for(lambda: "AddReceiverToTranslation :: not a visible device" in
                    server.log, timeout=5)


def join(ws, tag):
    return ws.send(json.dumps({"connect_to_conference_request": {
        "tag": tag, "has_camera": False, "has_microphone": True, "has_demonstration": False}}))


def relay_ffmpeg(author_ssrc, port):
    """ffmpeg sends one second of Opus as RTP to a local recorder, which keeps each packet and
    passes it on to the relay port; the packets in order."""
    recorder = udp()
    ffmpeg = subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
         "sine=frequency=440:duration=1", "-c:a", "libopus", "-f", "rtp", "-payload_type", "111",
         "-ssrc", str(author_ssrc), f"rtp://127.0.0.1:{recorder.getsockname()[1]}"],
        stdout=subprocess.DEVNULL)
    sent = []
    recorder.settimeout(3)
    try:
        while True:
            packet = recorder.recv(65536)
            sent.append(packet)
            recorder.sendto(packet, ("127.0.0.1", port))
    except socket.timeout:
        pass
    recorder.close()
    assert ffmpeg.wait(timeout=30) == 0
    return sent


def test_rtp_from_ffmpeg_reaches_the_other_member_unchanged(server):
    async def go():
        alice, _ = await logged_on(server.port, ALICE, settle=0.3)
        bob, _ = await logged_on(server.port, BOB, settle=0.3)
        try:
            for ws in (alice, bob):
                await join(ws, CONFERENCE_TAG)
                joined = await recv_body(ws, "connect_to_conference_response", timeout=5)
                assert joined["result"] == 1, joined
            await drain(bob, 0.3)
            announced = await device(alice)
            offer = await recv_body(bob, "device_connect")
            while offer.get("connect_type") != 2:
                offer = await recv_body(bob, "device_connect")
            port = announced["port"]
            assert offer["port"] == port and offer["author_ssrc"] == announced["author_ssrc"]
            listener = udp()
            listener.sendto(rtp(offer["receiver_ssrc"], 0), ("127.0.0.1", port))
            sent = await asyncio.to_thread(relay_ffmpeg, announced["author_ssrc"], port)
            got = await asyncio.to_thread(receive_all, listener, 1.0)
            listener.close()
            return sent, got
        finally:
            await alice.close()
            await bob.close()
    sent, got = run(go())
    assert len(sent) > 10
    assert got == sent
