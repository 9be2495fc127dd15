"""The deadlines of each stage of an HTTP connection on the real server: a client that stalls
in a stage is cut off near that stage's deadline, not before it and not long after. The stages
run side by side against one server, each on its own connection, so the whole table takes about
as long as its longest deadline."""
import socket
import ssl
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from frontend_server import Server, running, sanitizer_of, scaled
from test_frontend_budgets import client_hello

BIG = 64 << 20  # a reply far larger than the socket buffers of both ends
# A sanitized server sends several times slower: a quarter of that, still far larger than the
# buffers, leaves within the write deadline after the slow reader's wait.
SANITIZED_BIG = 16 << 20
# How late a cut may come on a loaded machine (stretched for a sanitized server), and how early
# the client's clock may see it (it starts its clock after the server armed the deadline, never
# before).
LATE = 6.0
EARLY = 0.5


@pytest.fixture(scope="module")
def server(tmp_path_factory, mvserver_binary_path):
    root = tmp_path_factory.mktemp("deadlines")
    srv = Server(mvserver_binary_path, root)
    srv.big = SANITIZED_BIG if sanitizer_of(mvserver_binary_path) else BIG
    assets = srv.www / "content" / "assets"
    assets.mkdir(parents=True)
    (assets / "small.js").write_bytes(b"small")
    with open(assets / "big.js", "wb") as f:
        f.truncate(srv.big)
    with running(srv.start()):
        yield srv


def connect(port, timeout=200):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return s


def until_closed(s):
    """Reads until the server closes; the monotonic time of the close."""
    try:
        while s.recv(65536):
            pass
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
        pass  # a reset, or a TLS stream that ends without its closing alert
    return time.monotonic()


def read_reply(s):
    """Reads one small reply with a Content-Length; returns it."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        assert chunk, data
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = int([line.split(b":")[1] for line in head.split(b"\r\n")
                  if line.lower().startswith(b"content-length:")][0])
    while len(body) < length:
        chunk = s.recv(4096)
        assert chunk
        body += chunk
    return head


def stall_after(srv, sent):
    """Sends `sent` and then nothing: how long until the server closes."""
    with connect(srv.port) as s:
        if sent:
            s.sendall(sent)
        start = time.monotonic()
        return until_closed(s) - start


def stall_in_detection(srv):
    return stall_after(srv, b"")


def stall_in_tls_handshake(srv):
    # A record header that announces a ClientHello, and one byte of it.
    return stall_after(srv, b"\x16\x03\x01\x00\xc8\x01")


def stall_after_the_server_flight(srv):
    # A whole ClientHello: the server answers it with its flight, and the client never answers.
    return stall_after(srv, client_hello())


def stall_in_header(srv):
    return stall_after(srv, b"GET /assets/small.js HTTP/1.1\r\nHost: x\r\n")


def stall_between_requests(srv):
    with connect(srv.port) as s:
        s.sendall(b"GET /assets/small.js HTTP/1.1\r\nHost: x\r\n\r\n")
        start = time.monotonic()
        assert read_reply(s).startswith(b"HTTP/1.1 200")
        return until_closed(s) - start


def stall_in_tls_keep_alive(srv):
    ctx = ssl.create_default_context(cafile=srv.root_ca)
    with connect(srv.port) as raw, ctx.wrap_socket(raw, server_hostname="localhost") as s:
        s.sendall(b"GET /assets/small.js HTTP/1.1\r\nHost: x\r\n\r\n")
        start = time.monotonic()
        assert read_reply(s).startswith(b"HTTP/1.1 200")
        return until_closed(s) - start


def stall_in_body(srv):
    with connect(srv.port) as s:
        # A route that takes a body whoever sends it: the body is read until its deadline.
        s.sendall(b"POST /nettest/output HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                  b"Content-Length: 100\r\n\r\n{")
        start = time.monotonic()
        return until_closed(s) - start


def stall_in_write(srv):
    s = connect(srv.port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    try:
        seen = srv.log.count("write error:")
        # The last request of the connection: no read is pending beside the write, so the
        # write's own deadline is the one that runs.
        s.sendall(b"GET /assets/big.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        start = time.monotonic()
        # Nothing is read: the reply cannot leave, and the server gives up on it. The cut shows
        # in the log at once; what the socket holds still arrives afterwards.
        while srv.log.count("write error:") == seen and time.monotonic() - start < 200:
            time.sleep(0.1)
        cut = time.monotonic() - start
        received = 0
        try:
            while chunk := s.recv(1 << 20):
                received += len(chunk)
        except (ConnectionResetError, BrokenPipeError):
            pass
        assert received < srv.big, "the whole reply arrived"
        return cut
    finally:
        s.close()


def linger_after_the_last_reply(srv):
    with connect(srv.port) as s:
        s.sendall(b"GET /assets/small.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        while s.recv(4096):
            pass  # the reply, then the server's end of sending
        start = time.monotonic()
        # The server still reads and drops what the client sends, for a moment; then the socket
        # closes and what follows is refused.
        try:
            while time.monotonic() - start < 60:
                s.sendall(b"x")
                time.sleep(0.05)
        except (ConnectionResetError, BrokenPipeError):
            pass
        return time.monotonic() - start


def slow_keep_alive_reader(srv):
    """A keep-alive client that takes longer than the keep-alive wait to start reading a large
    reply, but less than the write deadline: returns how many body bytes arrived, and whether
    the connection then still serves a request."""
    s = connect(srv.port)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    try:
        s.sendall(b"GET /assets/big.js HTTP/1.1\r\nHost: x\r\n\r\n")
        time.sleep(40)  # past the 30 s keep-alive wait, within the 60 s write deadline
        # The small buffer kept the reply from leaving while the client waited; the rest now
        # comes through a buffer that lets it arrive well within the write deadline, however
        # loaded the machine.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(1 << 20)
            if not chunk:
                return len(data), False
            data += chunk
        received = len(data.partition(b"\r\n\r\n")[2])
        try:
            while received < srv.big:
                chunk = s.recv(1 << 20)
                if not chunk:
                    return received, False
                received += len(chunk)
        except (ConnectionResetError, BrokenPipeError):
            return received, False
        s.sendall(b"GET /assets/small.js HTTP/1.1\r\nHost: x\r\n\r\n")
        return received, b" 200 " in read_reply(s)
    finally:
        s.close()


# stage, how the client stalls, the server's deadline for it (seconds)
STAGES = [
    ("detection", stall_in_detection, 10),
    ("TLS handshake", stall_in_tls_handshake, 10),
    ("TLS handshake after the server's flight", stall_after_the_server_flight, 3),
    ("request header", stall_in_header, 30),
    ("keep-alive wait", stall_between_requests, 30),
    ("keep-alive wait over TLS", stall_in_tls_keep_alive, 30),
    ("request body", stall_in_body, 120),
    ("reply write", stall_in_write, 60),
    ("linger after the last reply", linger_after_the_last_reply, 2),
]


def test_each_stage_is_cut_off_at_its_deadline(server):
    with ThreadPoolExecutor(len(STAGES) + 1) as pool:
        # Beside the stalls: the wait for the next request counts from when the reply has left,
        # so a reply still leaving is governed by the write deadline alone.
        slow = pool.submit(slow_keep_alive_reader, server)
        runs = {name: pool.submit(stall, server) for name, stall, _ in STAGES}
        took = {name: run.result(timeout=300) for name, run in runs.items()}
        received, served_again = slow.result(timeout=300)
    wrong = {name: (round(took[name], 2), deadline) for name, _, deadline in STAGES
             if not deadline - EARLY <= took[name] <= deadline + scaled(LATE, server.binary)}
    assert not wrong, f"cut off at (seconds, deadline): {wrong}"
    assert received == server.big, (
        f"a slow keep-alive reply was cut after {received} of {server.big} bytes")
    assert served_again, "the connection no longer served requests after the slow reply"
