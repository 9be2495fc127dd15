"""Hostile input against the real server, none of it needing a logon: deeply nested JSON in a
WebSocket frame and in an HTTP body, a flood of network-test downloads, frames built to flood the
log, raw bytes in request paths, and a peer that keeps sending broken frames. After each the
server must still be running and answer an ordinary request."""
import asyncio
import concurrent.futures
import json
import os
import socket
import time

import pytest
import requests
import websockets

from frontend_server import cpu_factor, running, seeded, wait_for
from ws_client import logon, logon_answer

PAGE = b"<html>ok</html>"


# A user whose logged-on session sends the frames that only a logged-on session's commands read.
USER = (5001, "Hostile", "hostile", "hostile-password", 1)


@pytest.fixture
def server(tmp_path):
    def page(srv):
        (srv.www / "content" / "assets").mkdir(parents=True, exist_ok=True)
        (srv.www / "content" / "assets" / "page.html").write_bytes(PAGE)
    with running(seeded(tmp_path, users=[USER], prepare=page)) as srv:
        yield srv


def run(coro, timeout=60):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def assert_serves(server):
    assert server.proc.poll() is None, "the server died"
    r = requests.get(server.url("/assets/page.html"), timeout=10)
    assert r.status_code == 200 and r.content == PAGE


def server_cpu_seconds(server):
    fields = open(f"/proc/{server.proc.pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def nested(depth):
    return "[" * depth + "]" * depth


async def send_frames(server, frames, wait_close=False, logged_on=False):
    async with websockets.connect(f"ws://127.0.0.1:{server.port}/", max_size=None,
                                  ping_interval=None) as ws:
        if logged_on:
            # Before a logon the front end reads nothing of the other commands' frames.
            answer = json.loads((await logon(ws, login=USER[2], password=USER[3]))[-1])
            assert answer["connect_response"]["result"] == 1, answer
        for frame in frames:
            await ws.send(frame)
        if wait_close:
            try:
                await asyncio.wait_for(ws.wait_closed(), 10)
            except asyncio.TimeoutError:
                pass
            return ws.closed
        # A frame after them shows that the connection itself survived.
        await ws.send(json.dumps({"ping": {}}))
        return ws.closed


DEEP_FRAMES = [
    ("arrays under a record that keeps its raw value",
     '{"push_subscription_update":{"a":' + nested(75000) + "}}", True),
    ("objects under the logon record", '{"connect_request":' + '{"a":' * 75000 + "1" + "}" * 75001,
     False),
    ("unclosed arrays", '{"webrtc_offer":{"sdp":' + "[" * 100000, True),
]


@pytest.mark.parametrize("name,frame,logged_on", DEEP_FRAMES, ids=[n for n, _, _ in DEEP_FRAMES])
def test_deeply_nested_frames_are_refused(server, name, frame, logged_on):
    assert not run(send_frames(server, [frame], logged_on=logged_on))
    assert wait_for(lambda: "nesting deeper than 64 levels" in server.log, timeout=10), \
        server.log[-2000:]
    assert_serves(server)


@pytest.mark.parametrize("route", ["auth_refresh", "auth_logout"])
def test_deeply_nested_bodies_are_refused(server, route):
    # Within the small bound of such routes' bodies (64 KiB), and far deeper than 64 levels.
    body = '{"a":' + "[" * 30000 + "]" * 30000 + "}"
    # No Origin header: the route reads the body before anything else refuses it.
    r = requests.post(server.url(f"/api/v1.0/{route}"), data=body,
                      headers={"Content-Type": "application/json"}, timeout=20)
    assert r.status_code in (400, 401, 501), r.status_code  # answered, whatever the route says
    assert_serves(server)


def test_network_test_downloads_do_not_starve_other_requests(server):
    """400 downloads of the network test's 100 KiB from 16 clients at once must be served
    quickly, and an ordinary page fetched meanwhile must not wait behind them."""
    url = server.url("/nettest/input")
    deadline = time.monotonic() + 30

    def download(_):
        if time.monotonic() > deadline:
            return 0
        with requests.get(url, timeout=20) as r:
            return len(r.content) if r.status_code == 200 else -1

    started = time.monotonic()
    cpu_before = server_cpu_seconds(server)
    latencies = []
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        sizes = pool.map(download, range(400))
        while time.monotonic() - started < 1.0:
            t = time.monotonic()
            assert requests.get(server.url("/assets/page.html"), timeout=10).status_code == 200
            latencies.append(time.monotonic() - t)
        sizes = list(sizes)
    elapsed = time.monotonic() - started
    cpu = server_cpu_seconds(server) - cpu_before
    assert sizes.count(102400) == 400, set(sizes)
    assert elapsed < 10, f"400 downloads took {elapsed:.1f} s"
    # Generating the bytes per request, one library call per byte under a global lock, cost
    # the server about 6 ms of CPU per download; serving bytes made once costs a copy.
    bound = 0.002 * cpu_factor(server.proc.pid)
    assert cpu / 400 < bound, f"{cpu / 400 * 1000:.2f} ms of server CPU per download"
    latencies.sort()
    assert latencies[int(len(latencies) * 0.99) - 1] < 0.5, latencies[-5:]
    # Every download carries the same bytes, made once: letters and digits.
    body = requests.get(url, timeout=10).content
    assert body[:-1].isalnum() and body[-1:] == b"\0"
    assert_serves(server)


def test_frames_and_paths_cannot_flood_the_log(server):
    log_file = server.logs / "mvserver.log"
    before = log_file.stat().st_size
    huge_number = '{"set_max_bitrate":{"bitrate":1' + "1" * (8 * 1024 * 1024 - 64) + "e999}}"
    run(send_frames(server, [huge_number] * 3, logged_on=True))

    # Raw bytes in request paths and a user agent reach the log escaped.
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"GET /\xff\xfe/red HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"User-Agent: agent\xc0\xaf\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                  b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
        s.recv(4096)
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"GET /assets/\xfe\xed.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert s.recv(4096).startswith(b"HTTP/1.1 404")
    assert wait_for(lambda: "target=/\\xff\\xfe/red ua=agent\\xc0\\xaf" in server.log and
                    "requested: /assets/\\xfe\\xed.png" in server.log, timeout=10), \
        server.log[-2000:]
    raw = log_file.read_bytes()[before:]
    assert len(raw) < 64 * 1024, f"{len(raw)} bytes logged"
    assert b"11111111" not in raw
    assert b"\xff" not in raw and b"\xfe" not in raw and b"\xc0" not in raw
    raw.decode("utf-8")  # nothing but UTF-8
    assert_serves(server)


def test_a_peer_sending_broken_frames_is_throttled_and_banned(server):
    broken = '{"connect_request":{"login":"u"'
    assert run(send_frames(server, [broken] * 60, wait_close=True)), \
        "the connection outlived the ban"
    errors = server.log.count("error parse json")
    assert 1 <= errors <= 10, errors

    answer = run(logon_answer(server.port, timeout=10, login="u", password="p"))
    assert answer["result"] == 7  # banned
    assert_serves(server)
