"""The front end's defences against hostile peers, on the real server: request framing that a
proxy could read differently, bodies and headers over their limits, many slow bodies against
the receive budget, WebSocket messages dripped byte by byte, connections per address and the
descriptor limit. After each attack an ordinary request must still be served."""
import http.client
import os
import re
import resource
import select
import socket
import struct
import time

import pytest

from frontend_server import (Server, resident_size_unbounded, rss_kib, running, server_frames,
                             wait_for, without_quarantine, ws_handshake)

INDEX = b"<!doctype html><title>hostile</title>"
SMUGGLED = b"SMUGGLED-FILE"


def make_server(root, env=None, preexec_fn=None):
    from conftest import MVSERVER
    srv = Server(MVSERVER, root, env=env, preexec_fn=preexec_fn)
    (srv.www / "content" / "index.html").write_bytes(INDEX)
    (srv.www / "content" / "smuggled.txt").write_bytes(SMUGGLED)
    return srv


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    # The WebSockets here never log on: their logon deadline is past the length of every test.
    srv = make_server(tmp_path_factory.mktemp("hostile"),
                      env={"MV_WS_LOGON_TIMEOUT_SECONDS": "120"})
    with running(srv.start()):
        yield srv


def connect(port, source="127.0.0.1", timeout=5.0):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                    source_address=(source, 0))


def read_to_end(s):
    """Everything the server sends until it closes; closed is False when it stays open."""
    reply = b""
    try:
        while chunk := s.recv(65536):
            reply += chunk
        return reply, True
    except ConnectionResetError:
        return reply, True
    except socket.timeout:
        return reply, False


def server_has_read(client):
    """True once the server side of this loopback connection has nothing left unread."""
    def hex_address(host, port):
        return "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(host))[0], port)
    local = hex_address(*client.getsockname())
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if fields[2] == local:
                return int(fields[4].split(":")[1], 16) == 0
    return False


def exchange(port, data, source="127.0.0.1", timeout=5.0):
    with connect(port, source, timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may refuse before all of it is sent
        return read_to_end(s)


def assert_served(port, source="127.0.0.1"):
    reply, _ = exchange(port, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", source)
    assert reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(INDEX), reply[:200]


def status_of(reply):
    return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else None


def chunked(total, size=1 << 20):
    out = []
    while total > 0:
        n = min(size, total)
        out.append(b"%x\r\n" % n + b"c" * n + b"\r\n")
        total -= n
    return b"".join(out) + b"0\r\n\r\n"


# A route that takes a body whoever sends it (the speed test's upload): its bodies are read.
POST = b"POST /nettest/output HTTP/1.1\r\nHost: x\r\n"
FRAMING = [
    ("Content-Length and Transfer-Encoding identity, a request behind",
     POST + b"Transfer-Encoding: identity\r\nContent-Length: 0\r\n\r\n"
     b"GET /smuggled.txt HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("Content-Length and Transfer-Encoding chunked",
     POST + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
    ("HTTP/1.1 without Host", b"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400),
    ("two Host fields", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
    ("a header over 8 KiB", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"h" * 9000 + b"\r\n\r\n",
     431),
    ("a Content-Length over 8 MiB", POST + b"Content-Length: 8388609\r\n\r\n", 413),
    ("HTTP/1.0 with Transfer-Encoding chunked",
     b"POST /nettest/output HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
     b"GET /smuggled.txt HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("a chunked trailer over the header limit",
     POST + b"Transfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " + b"t" * 100_000 +
     b"\r\n\r\n", 431),
    ("a chunked body found over 8 MiB while read",
     POST + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(9 << 20), 413),
]


@pytest.mark.parametrize("name,request_bytes,status", FRAMING, ids=[f[0] for f in FRAMING])
def test_untrusted_framing_is_refused_and_the_connection_closed(server, name, request_bytes,
                                                                status):
    reply, closed = exchange(server.port, request_bytes)
    head = reply.split(b"\r\n\r\n", 1)[0]
    assert status_of(reply) == status, reply[:200]
    assert b"\r\nConnection: close" in head
    assert closed, "the connection stayed open"
    assert reply.count(b"HTTP/1.1 ") == 1 and SMUGGLED not in reply, reply
    assert_served(server.port)


def test_slow_partial_bodies_stay_within_the_receive_budget(tmp_path):
    # Tokenless uploads from one address get an eighth of a quarter of the receive budget: of
    # 256 MiB that is 8 MiB, two bodies of 4 MiB; 20 senders each stall just short of the end.
    srv = make_server(tmp_path, env=without_quarantine({"MV_RECEIVE_BUFFER_MIB": "256"}))
    srv.start()
    sockets = []
    try:
        assert_served(srv.port)
        before = rss_kib(srv.proc.pid)
        length = 4 << 20
        head = POST + b"Content-Length: %d\r\n\r\n" % length
        for i in range(20):
            s = connect(srv.port, timeout=10)
            sockets.append(s)
            try:
                s.sendall(head + b"b" * (length - 4096))
            except (BrokenPipeError, ConnectionResetError):
                pass
            if i == 1:
                # The two that fit are taken in before the others arrive: which bodies a busy
                # (or sanitized) server would take first is not the point here.
                assert wait_for(lambda: all(map(server_has_read, sockets)), timeout=30)
        # Without the budget all 20 bodies (80 MiB) are held: the server is given the time to
        # take them in, and the most it grew by is kept.
        bound_kib = 32 << 10
        peak = 0

        def grown_far():
            nonlocal peak
            peak = max(peak, rss_kib(srv.proc.pid) - before)
            return peak > 2 * bound_kib
        wait_for(grown_far, timeout=3)
        unbounded = resident_size_unbounded(srv.proc.pid)
        if unbounded:
            print(f"resident size not bounded: {unbounded}")
        else:
            assert peak <= bound_kib, f"the server grew by {peak} KiB"

        def replied(s):
            return bool(select.select([s], [], [], 0)[0])
        assert wait_for(lambda: sum(map(replied, sockets)) >= 18, timeout=10)
        statuses = [status_of(read_to_end(s)[0]) if replied(s) else None for s in sockets]
        assert statuses.count(503) == 18 and statuses.count(None) == 2, statuses
        assert "receive budget exhausted" in srv.log

        # The stalled senders leave: their share of the budget comes back.
        for s, status in zip(sockets, statuses):
            if status is None:
                s.close()
        full = POST + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % length + b"b" * length
        assert wait_for(lambda: status_of(exchange(srv.port, full)[0]) not in (None, 503),
                        timeout=10)
        assert_served(srv.port)
    finally:
        for s in sockets:
            s.close()
        code, _ = srv.stop()
        assert code == 0


def test_dripped_websocket_message_is_closed_at_its_deadline(server):
    s = ws_handshake(server.port)
    mask = os.urandom(4)
    size = 1000
    s.sendall(struct.pack("!BBH", 0x82, 0x80 | 126, size) + mask)  # one binary message
    started = time.monotonic()
    pending, close_code, closed_after = b"", None, None
    try:
        for i in range(size):
            if time.monotonic() - started > 45:
                break
            try:
                s.sendall(bytes([0x5A ^ mask[i % 4]]))  # one byte at a time, 1 s apart
            except (BrokenPipeError, ConnectionResetError):
                closed_after = time.monotonic() - started
                break
            if select.select([s], [], [], 1.0)[0]:
                try:
                    data = s.recv(4096)
                except ConnectionResetError:
                    data = b""
                if not data:
                    closed_after = time.monotonic() - started
                    break
                frames, pending = server_frames(pending + data)
                for opcode, payload in frames:
                    if opcode == 0x8:
                        close_code = struct.unpack("!H", payload[:2])[0]
                        closed_after = time.monotonic() - started
                if close_code is not None:
                    break
    finally:
        s.close()
    assert closed_after is not None, "the dripping peer was kept past 45 s"
    assert 25 <= closed_after <= 40, closed_after
    assert close_code == 1008, close_code  # policy violation
    assert wait_for(lambda: "WS message too slow: 127.0.0.1:" in server.log, timeout=5)
    assert_served(server.port)


def test_announced_bodies_take_nothing_from_the_receive_budget(tmp_path):
    # A budget of 8 MiB. One address opens four requests that each announce a body of 8 MiB
    # (the largest allowed) and send none of it: 32 MiB announced in a few hundred bytes.
    srv = make_server(tmp_path, env={"MV_RECEIVE_BUFFER_MIB": "8"})
    srv.start()
    announcers = []
    try:
        head = POST + b"Content-Length: %d\r\n\r\n" % (8 << 20)
        for _ in range(4):
            s = connect(srv.port, source="127.0.0.2", timeout=10)
            s.sendall(head)
            announcers.append(s)
        assert_served(srv.port, source="127.0.0.2")
        # Uploads from another address go on being taken while the announcements stand (were
        # they charged, every one of these would get 503 until the body deadline).
        body = b"u" * (64 << 10)
        upload = (POST + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body)
                  + body)
        statuses = [status_of(exchange(srv.port, upload, source="127.0.0.3")[0])
                    for _ in range(20)]
        assert all(st not in (None, 503) for st in statuses), statuses
        assert "receive budget exhausted" not in srv.log
        # The announcements themselves were neither refused nor answered.
        assert not select.select(announcers, [], [], 0)[0]
    finally:
        for s in announcers:
            s.close()
        code, _ = srv.stop()
        assert code == 0


def test_half_open_connections_give_way_to_new_clients(tmp_path):
    # Twenty connections in all; four addresses open forty connections that send half a request
    # header each and wait (their header deadline is 30 s).
    srv = make_server(tmp_path, env={"MV_MAX_CONNECTIONS": "20"})
    srv.start()
    half_open = []
    try:
        # Past its header, a body whose bytes keep coming: never given way.
        reading = connect(srv.port, source="127.0.0.6", timeout=10)
        reading.sendall(POST + b"Content-Length: 100000\r\n\r\n" + b"r" * 4096)
        half_open.append(reading)
        # Only once the server has taken the header is it past waiting for one (on a busy machine
        # the bytes may sit unread for a while).
        assert wait_for(lambda: server_has_read(reading), timeout=10)
        time.sleep(0.1)
        for i in range(40):
            s = connect(srv.port, source=f"127.0.0.{2 + i % 4}", timeout=10)
            try:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            half_open.append(s)
            reading.sendall(b"r" * 1024)
        # A new client is served within moments (the closes that make room are under way while
        # the flood is still being accepted), not after the half-open connections' deadline.
        def served():
            reply, _ = exchange(srv.port, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                source="127.0.0.9")
            return reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(INDEX)
        assert wait_for(served, timeout=2)
        # The connections that gave way were the oldest half-open ones: the first is closed.
        first = half_open[1]
        first.settimeout(5)
        try:
            assert first.recv(100) == b""
        except ConnectionResetError:
            pass
        reading.settimeout(0.2)
        with pytest.raises(socket.timeout):
            reading.recv(100)
    finally:
        for s in half_open:
            s.close()
        code, _ = srv.stop()
        assert code == 0


def test_connections_per_address_are_capped(tmp_path):
    srv = make_server(tmp_path, env={"MV_MAX_CONNECTIONS_PER_ADDRESS": "4"})
    srv.start()
    held = []
    try:
        # Four connections from 127.0.0.1, in every stage a connection passes through: two
        # keep-alive HTTP sessions, a WebSocket session and one still being detected.
        for _ in range(2):
            c = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
            c.request("GET", "/")
            assert c.getresponse().read() == INDEX
            held.append(c)
        ws = ws_handshake(srv.port)
        held.append(ws)
        held.append(connect(srv.port))

        reply, closed = exchange(srv.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        assert (reply, closed) == (b"", True), reply[:100]
        assert wait_for(lambda: "Connection refused: 127.0.0.1 has 4 connections open" in srv.log,
                        timeout=5)
        assert_served(srv.port, source="127.0.0.2")  # another address is served

        ws.close()  # its place comes back once the server has seen it close

        def served():
            reply, _ = exchange(srv.port, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return reply.endswith(INDEX)
        assert wait_for(served, timeout=5)
    finally:
        for c in held:
            c.close()
        code, _ = srv.stop()
        assert code == 0


def test_one_address_refused_again_and_again_leaves_the_lines_of_others(tmp_path):
    # Refusal lines are throttled per address: one address refused sixty times has its lines
    # cut short, and another address's refusal a moment later is still written.
    srv = make_server(tmp_path, env={"MV_MAX_CONNECTIONS_PER_ADDRESS": "2"})
    srv.start()
    held = []
    try:
        for source in ("127.0.0.2", "127.0.0.3"):
            for _ in range(2):
                held.append(connect(srv.port, source=source))
        for _ in range(60):
            exchange(srv.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", source="127.0.0.2")
        exchange(srv.port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", source="127.0.0.3")
        assert wait_for(lambda: "Connection refused: 127.0.0.3 has 2 connections open" in srv.log,
                        timeout=5), srv.log[-3000:]
        lines = srv.log.count("Connection refused: 127.0.0.2 has 2 connections open")
        assert 1 <= lines <= 10, lines
    finally:
        for s in held:
            s.close()
        code, _ = srv.stop()
        assert code == 0


def test_descriptor_limit_is_raised_at_start(tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard <= 1024:
        pytest.skip(f"the hard descriptor limit ({hard}) leaves nothing to raise to")
    srv = make_server(tmp_path, preexec_fn=lambda: resource.setrlimit(
        resource.RLIMIT_NOFILE, (1024, hard)))
    srv.start()
    try:
        limits = open(f"/proc/{srv.proc.pid}/limits").read()
        row = re.search(r"Max open files\s+(\S+)\s+(\S+)", limits)
        assert row.group(1) == row.group(2), limits
        raised = int(row.group(1))
        assert f"Open file limit: {raised} descriptors" in srv.log
        total = int(re.search(r"Connection limits: (\d+) in total", srv.log).group(1))
        assert total <= raised - max(raised // 10, 256)  # headroom for the server's own files
        assert_served(srv.port)
    finally:
        code, _ = srv.stop()
        assert code == 0
