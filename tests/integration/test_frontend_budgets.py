"""What one address can make the front end spend, on the real server: the lines of a flood of
malformed requests stay within the address's budget of lines (and another address's line still
gets through); a WebSocket message sent in one-byte fragments is refused as too big (close 1009)
once its pieces pass their bound, before it costs the server much CPU time, and a client that
ignores the close, sending fragments or empty continuation frames before or after its logon,
is dropped at once; connections that send half a TLS ClientHello and stall cost the server
little memory, and it has that back once they are gone; bodies that anyone may send (the speed
test's upload, an API route read before a token) hold a share of the connections and of the
receive budget of their own, with a well-behaved client served beside them."""
import json
import os
import resource
import socket
import ssl
import struct
import threading
import time

import pytest
import ws_client

from frontend_server import (Server, cpu_factor, finish, masked_frame, resident_size_unbounded,
                             rss_kib, server_connections, server_frames, slowdown, wait_for,
                             without_quarantine, ws_handshake)

FLOODER = "127.0.0.2"
OTHER = "127.0.0.3"


@pytest.fixture
def server(tmp_path):
    from conftest import MVSERVER
    srv = Server(MVSERVER, tmp_path).start()
    yield srv
    finish(srv)


def send_and_close(port, data, source):
    """Sends data on a connection of its own and reads until the server closes it."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10,
                                      source_address=(source, 0)) as s:
            s.sendall(data)
            while s.recv(65536):
                pass
    except OSError:
        pass


# A header field whose name holds a space: the request is answered 400 and the read's error
# logged.
MALFORMED = b"GET / HTTP/1.1\r\nHost: x\r\nBad Field: x\r\n\r\n"
READ_ERROR = "read error: bad field"


def test_a_flood_of_malformed_requests_writes_lines_within_the_address_budget(server):
    started = time.monotonic()
    for _ in range(400):
        send_and_close(server.port, MALFORMED, FLOODER)
    took = time.monotonic() - started
    assert wait_for(lambda: READ_ERROR in server.log)
    time.sleep(0.5)  # any line still on its way is in the file
    lines = server.log.count(READ_ERROR)
    # 10 lines per address in each 10 s window; the flood spans a few windows at most.
    windows = int(took // 10) + 2
    print(f"malformed requests: 400 sent in {took:.1f} s, {lines} lines")
    assert lines <= 10 * windows, lines
    # Another address's malformed request is logged all the same.
    send_and_close(server.port, MALFORMED, OTHER)
    assert wait_for(lambda: f"{READ_ERROR} (from {OTHER})" in server.log)


# ---- a message in tiny fragments ----

def cpu_seconds(pid):
    """The CPU time the process has used so far (user and system)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def fragment(opcode, payload, fin=False):
    """One masked client frame, final or not (opcode 0 continues a message)."""
    mask = b"\x01\x02\x03\x04"
    head = struct.pack("!BB", (0x80 if fin else 0) | opcode, 0x80 | len(payload))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def send_fragments_until_closed(port, source, seconds, outcome):
    """Sends a text message in one-byte fragments, as fast as the socket takes them, until the
    server closes or the time is up; puts the close code it got (None without one) in outcome."""
    s = ws_handshake(port, source=source)
    s.settimeout(0.2)
    batch = fragment(1, b"{") + fragment(0, b" ") * 4096
    first, received = True, b""
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            try:
                s.sendall(batch if first else batch[7:])
                first = False
            except OSError:
                break
            try:
                s.setblocking(False)
                chunk = s.recv(65536)
                if not chunk:
                    break
                received += chunk
            except BlockingIOError:
                pass
            finally:
                s.settimeout(0.2)
            if any(op == 8 for op, _ in server_frames(received)[0]):
                break
        s.settimeout(2)
        try:
            while (chunk := s.recv(65536)) and not any(
                    op == 8 for op, _ in server_frames(received)[0]):
                received += chunk
        except OSError:
            pass
    finally:
        s.close()
    closes = [p for op, p in server_frames(received)[0] if op == 8]
    outcome.append(struct.unpack("!H", closes[0][:2])[0] if closes and len(closes[0]) >= 2
                   else None)


def test_a_message_in_one_byte_fragments_is_refused_before_it_costs_much(server):
    # Eight connections from one address, each sending one message in one-byte fragments for up
    # to 8 s (the logon deadline is 10 s).
    pid = server.proc.pid
    before = cpu_seconds(pid)
    outcome = []
    threads = [threading.Thread(target=send_fragments_until_closed,
                                args=(server.port, FLOODER, 8, outcome)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    used = cpu_seconds(pid) - before
    print(f"one-byte fragments: close codes {outcome}, {used:.2f} s of server CPU")
    assert outcome == [1009] * 8, outcome
    assert used < 2.0 * cpu_factor(pid), used
    assert wait_for(lambda: "came in too many pieces" in server.log)


# A client that ignores the close: it goes on sending its message's pieces until the server
# drops the connection. Eight connections from one address, before and after their logon.
FRAGMENT_USERS = [(4100 + i, f"Frag {i}", f"frag{i}", f"frag-password-{i}", 100 + i)
                  for i in range(8)]
PIECES = {"one-byte fragments": fragment(0, b" "), "empty continuation frames": fragment(0, b"")}


def raw_logon(s, user):
    """A password logon on a raw WebSocket; fails unless it succeeds."""
    s.sendall(masked_frame(1, json.dumps(
        {"connect_request": {"login": user[2], "password": user[3]}}).encode()))
    data = b""
    while True:
        chunk = s.recv(65536)
        assert chunk, data[:300]
        data += chunk
        for op, payload in server_frames(data)[0]:
            if op == 1 and payload.startswith(b'{"connect_response"'):
                assert json.loads(payload)["connect_response"]["result"] == 1, payload
                return


def pour_pieces(s, piece, started, seconds, outcome):
    """Sends one message's pieces, never reading, until the server drops the connection or the
    time is up; puts the seconds it took the server (None: kept to the end) in outcome."""
    batch = piece * 4096
    s.settimeout(1.0)
    dropped = None
    try:
        s.sendall(fragment(1, b"{"))
        while time.monotonic() - started < seconds:
            try:
                s.sendall(batch)
            except socket.timeout:
                continue  # the server reads no more: whether it dropped us, the next send tells
    except OSError:
        dropped = time.monotonic() - started
    finally:
        s.close()
    outcome.append(dropped)


@pytest.mark.parametrize("logged_on", [False, True], ids=["before logon", "after logon"])
@pytest.mark.parametrize("kind", sorted(PIECES))
def test_pieces_from_a_client_that_ignores_the_close_cost_little(seeded_server, kind,
                                                                 logged_on):
    # The connections' logon deadline is past the flood: only the bound of pieces ends them.
    server = seeded_server(users=FRAGMENT_USERS if logged_on else (),
                           env={"MV_WS_LOGON_TIMEOUT_SECONDS": "60"})
    sockets = [ws_handshake(server.port, source=FLOODER) for _ in FRAGMENT_USERS]
    if logged_on:
        for s, user in zip(sockets, FRAGMENT_USERS):
            raw_logon(s, user)
    seconds = 6
    pid = server.proc.pid
    before = cpu_seconds(pid)
    started = time.monotonic()
    outcome = []
    threads = [threading.Thread(target=pour_pieces,
                                args=(s, PIECES[kind], started, seconds, outcome))
               for s in sockets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    used = cpu_seconds(pid) - before
    print(f"{kind}, {'after' if logged_on else 'before'} logon: dropped after {outcome}, "
          f"{used:.2f} s of server CPU in {time.monotonic() - started:.1f} s")
    assert all(d is not None and d < 2 * slowdown(server.binary) for d in outcome), outcome
    assert used < 1.0 * cpu_factor(pid), used
    assert wait_for(lambda: "came in too many pieces" in server.log)


# ---- half a TLS ClientHello ----

def client_hello():
    """The first flight of a real TLS client: its ClientHello record."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    client = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
    try:
        client.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


HALF_HELLOS = 3000


def test_half_client_hellos_cost_little_memory_and_it_is_given_back(tmp_path):
    from conftest import MVSERVER
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < 2 * HALF_HELLOS + 500:
        pytest.skip(f"needs {2 * HALF_HELLOS + 500} descriptors, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    srv = Server(MVSERVER, tmp_path, env=without_quarantine({
        "MV_MAX_CONNECTIONS": str(2 * HALF_HELLOS),
        "MV_MAX_CONNECTIONS_PER_ADDRESS": "0"})).start()
    held = []
    try:
        if reason := resident_size_unbounded(srv.proc.pid):
            pytest.skip(reason)
        hello = client_hello()
        half = hello[:len(hello) // 2]

        def flood(count):
            for i in range(count):
                s = socket.create_connection(("127.0.0.1", srv.port), timeout=10,
                                             source_address=(f"127.0.1.{i % 250 + 1}", 0))
                s.sendall(half)
                held.append(s)
            assert wait_for(lambda: server_connections(srv.port) >= count, timeout=30)
            time.sleep(1)  # the last hellos are read
            return rss_kib(srv.proc.pid)

        def close_all():
            for s in held:
                s.close()
            held.clear()
            assert wait_for(lambda: server_connections(srv.port) == 0, timeout=30)

        # A few first, so that what the flood costs is its own and not the first connections'.
        flood(100)
        close_all()
        time.sleep(1)
        before = rss_kib(srv.proc.pid)
        during = flood(HALF_HELLOS)
        close_all()
        # The trim follows the burst of closes within a few seconds.
        time.sleep(4)
        after = rss_kib(srv.proc.pid)
        per_connection = (during - before) / HALF_HELLOS
        print(f"half ClientHellos: {HALF_HELLOS} held, {before} KiB before, {during} KiB held "
              f"({per_connection:.1f} KiB a connection), {after} KiB after")
        assert per_connection < 24, per_connection
        assert after - before < 16 * 1024, (before, after)
    finally:
        for s in held:
            s.close()
        finish(srv)


# ---- bodies anyone may send ----

SPEED_UPLOAD = b"POST /nettest/output HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
# A user of the server, who shows a token or logs on beside the attacks.
WELL_BEHAVED = (4201, "Wendy", "wendy", "wendy-password", 201)
# An object written by a user who shows his token.
USER_UPLOAD = b"POST /api/storage/blobs HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" \
              b"Authorization: Bearer %s\r\nContent-Length: %d\r\n\r\n"


def stalled(port, source, head, sent):
    """A connection that sends head and the first sent bytes of its body, then stalls."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
    try:
        s.sendall(head + b"u" * sent)
    except OSError:
        pass  # refused while it sent
    return s


def answer(s, timeout=2.0):
    """The status the server answered a stalled connection with (None when it has not)."""
    s.settimeout(timeout)
    try:
        reply = s.recv(200)
    except socket.timeout:
        return None
    except OSError:
        return 0
    return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else 0


def test_speed_test_bodies_hold_a_share_of_their_own(seeded_server):
    srv = seeded_server(users=[WELL_BEHAVED], env={
        "MV_RECEIVE_BUFFER_MIB": "16", "MV_RECEIVE_BUFFER_PER_ADDRESS_MIB": "4",
        "MV_JWT_SECRET": "frontend-budgets-secret-0123456789"})
    token = ws_client.access_token(srv, WELL_BEHAVED, host="127.0.0.40")
    held = []
    try:
        # One address: four of its uploads under way; the rest are answered 503 at once.
        one = [stalled(srv.port, "127.0.0.2", SPEED_UPLOAD % (1 << 20), 1) for _ in range(10)]
        held += one
        statuses = [answer(s, 1.0) for s in one]
        print(f"ten uploads from one address: {statuses}")
        assert statuses.count(None) == 4 and statuses.count(503) == 6, statuses
        # Eight addresses, each with uploads stalled after 1 MiB: together they would hold
        # the whole budget (16 MiB, 4 MiB an address); they hold at most its open quarter.
        for i in range(8):
            held += [stalled(srv.port, f"127.0.0.{10 + i}", SPEED_UPLOAD % (2 << 20), 1 << 20)
                     for _ in range(4)]
        time.sleep(1)  # the bytes are taken in
        # A user's upload, which needs no share of theirs, is still read whole.
        body = 512 << 10
        with socket.create_connection(("127.0.0.1", srv.port), timeout=10,
                                      source_address=("127.0.0.40", 0)) as s:
            s.sendall(USER_UPLOAD % (token.encode(), body) + b"u" * body)
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        status = int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else None
        print(f"a user's 512 KiB upload beside the held uploads: {status}")
        assert status == 200, reply[:200]
    finally:
        for s in held:
            s.close()


# ---- bodies trickled to an open API route ----

TRICKLE_BODY = 60000  # under the small bound of such routes


def register_head(length):
    return (b"POST /api/v1.0/register_user HTTP/1.1\r\nHost: x\r\nContent-Type: "
            b"application/json\r\nContent-Length: %d\r\n\r\n" % length)


def well_behaved(server, seconds, failures, served):
    """An ordinary client beside the attack: a page, a registration with its whole body and a
    password logon, again and again; what failed to be answered goes into failures."""
    deadline = time.monotonic() + seconds
    body = json.dumps({"login": "newcomer", "password": "Newcomer-pass-1"}).encode()
    while time.monotonic() < deadline:
        for name, request in (
                ("page", b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
                ("registration", register_head(len(body)).replace(
                    b"Host: x\r\n", b"Host: x\r\nConnection: close\r\n") + body)):
            try:
                with socket.create_connection(("127.0.0.1", server.port), timeout=5,
                                              source_address=(OTHER, 0)) as s:
                    s.sendall(request)
                    reply = s.recv(100)
                status = int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else None
            except OSError:
                status = None
            if status is None or status == 503:
                failures.append((name, status))
            else:
                served.append(name)
        try:
            answer = ws_client.run(ws_client.logon_answer(
                server.port, host=OTHER, login=WELL_BEHAVED[2], password=WELL_BEHAVED[3]), 20)
            ok = answer["result"] == 1
        except Exception as e:  # noqa: BLE001 (any failure to be answered counts)
            ok, answer = False, repr(e)
        (served if ok else failures).append("logon" if ok else ("logon", answer))
        time.sleep(0.2)


def test_bodies_trickled_to_an_open_route_hold_few_places(seeded_server):
    # A connection table of 240; six addresses open 60 registrations each and trickle their
    # bodies fast enough to keep their places (a kilobyte a second holds one, 5 s at most ahead).
    server = seeded_server(users=[WELL_BEHAVED], env={
        "MV_MAX_CONNECTIONS": "240", "MV_MAX_CONNECTIONS_PER_ADDRESS": "80",
        "MV_WS_LOGON_TIMEOUT_SECONDS": "60"})
    (server.www / "content" / "index.html").write_bytes(b"<html>ok</html>")
    addresses = [f"127.0.0.{20 + i}" for i in range(6)]
    held = []
    for source in addresses:
        for _ in range(60):
            try:
                s = socket.create_connection(("127.0.0.1", server.port), timeout=5,
                                             source_address=(source, 0))
                s.sendall(register_head(TRICKLE_BODY) + b"{" + b" " * 4999)
                held.append((source, s))
            except OSError:
                pass
    def trickle():
        for _, s in held:
            try:
                s.setblocking(False)
                s.send(b" " * 3000)
            except OSError:
                pass
    # The registrations refused at once are gone after their brief linger (2 s); the others
    # go on.
    for _ in range(3):
        trickle()
        time.sleep(1)
    failures, served = [], []
    client = threading.Thread(target=well_behaved, args=(server, 10, failures, served))
    client.start()
    deadline = time.monotonic() + 12
    peak = 0
    while client.is_alive() and time.monotonic() < deadline:
        peak = max(peak, server_connections(server.port))
        trickle()
        time.sleep(1)
    client.join()
    # What became of each address's registrations: answered 503, closed without an answer (a
    # newcomer turned away while the table was full of refused ones not yet closed, or one that
    # gave way before its header was read; how many go which way depends on the machine's
    # speed), or still held.
    ends = {source: {"503": 0, "closed": 0, "held": 0} for source in addresses}
    for source, s in held:
        status = answer(s, 0.01)
        ends[source]["503" if status == 503 else "held" if status is None else "closed"] += 1
        s.close()
    print(f"trickled registrations per address: {ends}; server connections at most "
          f"{peak}; well-behaved client: {len(served)} served, {len(failures)} failed "
          f"{failures[:3]}")
    assert not failures, failures[:10]
    assert served.count("logon") >= 5, served
    # Each address keeps the few bodies that anyone may send and no more; the rest hold no
    # place, most of them refused with an answer, and the connection table holds little more
    # than those few.
    assert all(e["held"] <= 4 + 2 for e in ends.values()), ends
    assert sum(e["503"] for e in ends.values()) >= len(addresses) * 60 // 2, ends
    assert peak <= len(addresses) * 4 + 16, peak
