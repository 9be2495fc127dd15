"""Service kept for well-behaved clients while others misbehave, on the real server: WebSockets
that never log on (they hold their connection only until their logon deadline, and give way
near the connection limit), bodies held against the receive budget one byte at a time from
many connections or in large uploads from one address, and bodies announced and never sent.
While each attack stands, a client logs on, fetches a static file and posts; each test prints
how many of those were refused."""
import asyncio
import pathlib
import socket
import sqlite3
import subprocess
import sys
import time

import pytest


from frontend_server import (finish, masked_frame, rss_kib, seeded, server_connections,
                             server_frames, wait_for, ws_handshake)
from ws_client import body_of, connect, connect_request, frame, logon, run, tokens

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
from can_worker import CanWorker  # noqa: E402

USER = (3101, "Kept Client", "kept-client", "kept-password-1", 3101)
# The account the attacks are made with: in no group, so that it sees nobody come and go and no
# notice about the client reaches its sessions.
FLOODER = (3102, "Flood Account", "flood-account", "flood-password-1", 3102)
INDEX = b"<!doctype html><title>kept</title>"
CAN_TOKEN = "can-node-token-kept-0123456789"
JWT_SECRET = "kept-integration-secret-0123456789"
CLIENT = "127.0.0.9"  # the well-behaved client's address; attackers use 127.0.0.2 to .5
# A route that takes a body whoever sends it (the speed test's upload): its bodies are read.
POST = b"POST /nettest/output HTTP/1.1\r\nHost: x\r\n"


def start(tmp_path, env, prepare_more=None):
    def prepare(srv):
        (srv.www / "content" / "index.html").write_bytes(INDEX)
        if prepare_more:
            prepare_more(srv)
    def seed(db):
        db.execute("insert into clients (id, name, login, password, number, grants, type) "
                   "values (?, ?, ?, ?, ?, 0, 1)", FLOODER)
    return seeded(tmp_path, users=[USER], seed=seed, prepare=prepare,
                  env={"MV_JWT_SECRET": JWT_SECRET, **env})


def exchange(port, data, source=CLIENT, timeout=10.0):
    """The whole reply to data on a connection of its own (empty when refused or cut)."""
    reply = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                      source_address=(source, 0)) as s:
            s.sendall(data)
            while chunk := s.recv(65536):
                reply += chunk
    except OSError:
        pass
    return reply


def status_of(reply):
    return int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/1.1 ") else None


def client_round(port):
    """One round of the well-behaved client: the operations that were refused (logon, static,
    post)."""
    refused = []

    async def log_on():
        async with connect(port, CLIENT, open_timeout=10) as ws:
            frames = await logon(ws, login=USER[2], password=USER[3])
            return body_of(frames[-1])["result"] == 1
    try:
        if not run(log_on(), 20):
            refused.append("logon")
    except Exception:  # refused at accept, closed, or no answer in time
        refused.append("logon")
    reply = exchange(port, b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
    if not (reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(INDEX)):
        refused.append("static")
    body = b"p" * (64 << 10)
    reply = exchange(port, POST + b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(body)
                     + body)
    if status_of(reply) in (None, 503):
        refused.append("post")
    return refused


def rounds(port, count, between=lambda: None):
    refused = []
    for _ in range(count):
        refused += client_round(port)
        between()
    return refused


def pre_logon_websocket(port, source):
    """An upgraded WebSocket that never logs on; None when the server would not take it."""
    try:
        return ws_handshake(port, source=source, timeout=5)
    except (AssertionError, OSError):
        return None


# ---- WebSockets that never log on ----

def test_pre_logon_websocket_is_closed_at_its_deadline_while_logged_on_channels_stay(tmp_path):
    srv = start(tmp_path, {"MV_WS_LOGON_TIMEOUT_SECONDS": "3", "MV_CAN_SERVICE_TOKEN": CAN_TOKEN})
    workers = []
    try:
        # Worker nodes proved by the token of the upgrade and by the token of their hello.
        workers = [CanWorker(srv.port, CAN_TOKEN, f"node-{i}", "recorder", bearer=bearer).start()
                   for i, bearer in enumerate((True, False))]
        assert all(w.received("hello_ok") for w in workers)

        async def go():
            # Every side pings each second and answers the server's pings: the connections
            # are alive throughout.
            opts = {"open_timeout": 10, "ping_interval": 1, "ping_timeout": 5}
            idle = await connect(srv.port, CLIENT, **opts)
            started = time.monotonic()
            channels = {}
            channels["command"] = await connect(srv.port, CLIENT, **opts)
            answer = body_of((await logon(channels["command"], login=USER[2],
                                          password=USER[3]))[-1])
            assert answer["result"] == 1, answer
            token = answer["access_token"]  # the secondary channels join the command channel's
            for name, channel_type in (("media", 1), ("blob", 2)):
                ws = await connect(srv.port, CLIENT, **opts)
                answer = body_of((await logon(ws, access_token=token,
                                              channel_type=channel_type))[-1])
                assert answer["result"] == 1, (name, answer)
                channels[name] = ws
            try:
                await asyncio.wait_for(idle.wait_closed(), 10)
            except asyncio.TimeoutError:
                pass
            closed_after = time.monotonic() - started
            print(f"pre-logon WebSocket: close code {idle.close_code} after {closed_after:.1f} s")
            assert idle.close_code == 1008, idle.close_code  # policy violation
            assert 2.5 <= closed_after <= 8, closed_after
            # Well past the deadline, the logged-on channels are open and answer.
            await asyncio.sleep(max(0.0, 5 - (time.monotonic() - started)))
            for name, ws in channels.items():
                pong = await ws.ping()
                await asyncio.wait_for(pong, 5)
                await ws.close()
        run(go(), 60)
        assert all(not w.closed.is_set() for w in workers), "a worker node link was cut"
        assert wait_for(lambda: "not logged on within 3 s" in srv.log, timeout=5)
        assert client_round(srv.port) == []
    finally:
        for w in workers:
            w.stop()
        finish(srv)


def test_pre_logon_websockets_give_way_to_new_clients_at_the_connection_limit(tmp_path):
    # Sixty connections in all, and a logon deadline far past the test: only giving way can
    # make room. Four addresses fill the limit with WebSockets that never log on and keep
    # opening more between the client's rounds.
    srv = start(tmp_path, {"MV_MAX_CONNECTIONS": "60", "MV_WS_LOGON_TIMEOUT_SECONDS": "120"})
    held = []

    def flood(count):
        for i in range(count):
            s = pre_logon_websocket(srv.port, f"127.0.0.{2 + i % 4}")
            if s is not None:
                held.append(s)
    try:
        assert client_round(srv.port) == []
        flood(120)
        refused = rounds(srv.port, 5, between=lambda: flood(20))
        print(f"pre-logon WebSocket flood: {len(refused)} of 15 client operations refused "
              f"({refused}); {len(held)} flood sockets opened")
        assert refused == []
        assert "not logged on, closed to make room" in srv.log
    finally:
        for s in held:
            s.close()
        finish(srv)


# ---- bodies held against the receive budget ----

def open_stalled(port, count, sources, data, held):
    """count connections (from sources in turn) that send data and then stall; the sockets are
    added to held."""
    for i in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10,
                                         source_address=(sources[i % len(sources)], 0))
        except OSError:
            continue
        held.append(s)
        try:
            s.sendall(data)
        except OSError:
            pass  # refused while it sent
    return held


def hold_bodies(port, count, sources, length, sent):
    """count connections (from sources in turn) that announce a body of length and send its
    first sent bytes, then stall."""
    return open_stalled(port, count, sources,
                        POST + b"Content-Length: %d\r\n\r\n" % length + b"b" * sent, [])


def test_one_byte_bodies_leave_other_posts_answered(tmp_path):
    # A budget of 4 MiB; 150 connections from four addresses each send one byte of a body.
    srv = start(tmp_path, {"MV_RECEIVE_BUFFER_MIB": "4"})
    held = []
    try:
        held = hold_bodies(srv.port, 150, [f"127.0.0.{i}" for i in range(2, 6)], 1 << 20, 1)
        time.sleep(0.5)  # the bytes are taken in
        refused = rounds(srv.port, 5)
        print(f"one-byte bodies: {len(refused)} of 15 client operations refused ({refused})")
        assert refused == []
        assert "receive budget exhausted" not in srv.log
    finally:
        for s in held:
            s.close()
        finish(srv)


def test_one_address_holding_uploads_leaves_other_posts_answered(tmp_path):
    # A budget of 8 MiB and 2 MiB per address; one address holds twelve uploads stalled after
    # 1 MiB each.
    srv = start(tmp_path, {"MV_RECEIVE_BUFFER_MIB": "8", "MV_RECEIVE_BUFFER_PER_ADDRESS_MIB": "2"})
    held = []
    try:
        held = hold_bodies(srv.port, 12, ["127.0.0.2"], 2 << 20, 1 << 20)
        time.sleep(0.5)
        refused = rounds(srv.port, 5)
        print(f"one address's uploads: {len(refused)} of 15 client operations refused "
              f"({refused})")
        assert refused == []
        # The address itself got no more than its share: most of its uploads were refused.
        answered = [s for s in held if exchange_pending(s)]
        assert len(answered) >= 10, len(answered)
        # The refusals' lines reach the file at the log's next flush (every second).
        assert wait_for(lambda: "receive budget exhausted" in srv.log, timeout=5)
    finally:
        for s in held:
            s.close()
        finish(srv)


def exchange_pending(s):
    """Whether the server answered (or closed) the stalled upload on s."""
    s.settimeout(0.5)
    try:
        return s.recv(100) is not None
    except socket.timeout:
        return False
    except OSError:
        return True


# ---- bodies announced and never sent ----

def settle(port, limit):
    """Waits until the connections closed to make room are gone: the server holds no more than
    its limit."""
    assert wait_for(lambda: server_connections(port) <= limit, timeout=10)


def announce_bodies(port, count, sources, target, held):
    """count connections (from sources in turn) that send the head of a POST to target announcing
    8 MiB and never a byte of it; the sockets are added to held."""
    head = b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (target, 8 << 20)
    open_stalled(port, count, sources, head, held)


def steady_upload(port, body):
    """The client's own upload that brings its bytes steadily, 32 KiB a second, from a process
    of its own (curl): its status is read from what the returned process prints."""
    return subprocess.Popen(
        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
         "--limit-rate", "32K", "--interface", CLIENT, "-H", "Expect:", "--data-binary",
         f"@{body}", f"http://127.0.0.1:{port}/nettest/output"],
        stdout=subprocess.PIPE, text=True)


# A route that does not exist, without a token: answered from the head, the body never read. A
# route that takes a body: the bodies that stall give way near the connection limit.
BODY_TARGETS = [(b"/api/v1.0/x", "a route that does not exist"),
                (b"/api/v1.0/register_user", "a route that takes a body")]


@pytest.mark.parametrize("target", [t for t, _ in BODY_TARGETS],
                         ids=[name for _, name in BODY_TARGETS])
def test_bodies_that_never_come_leave_the_connections_to_others(tmp_path, target):
    # Sixty connections in all. Four addresses fill them with POSTs that announce 8 MiB and
    # send nothing, and keep opening more between the client's rounds.
    srv = start(tmp_path, {"MV_MAX_CONNECTIONS": "60"})
    held = []
    sources = [f"127.0.0.{2 + i}" for i in range(4)]
    body = tmp_path / "upload.bin"
    body.write_bytes(b"u" * (192 << 10))
    uploader = None
    try:
        assert client_round(srv.port) == []
        # The closes that make room for a burst are under way when the burst ends; in a table
        # this small they would outnumber its margin, so the client waits for them.
        announce_bodies(srv.port, 120, sources, target, held)
        settle(srv.port, 60)
        # Beside the attack, the client's own upload that brings its bytes steadily: it keeps
        # its connection throughout.
        uploader = steady_upload(srv.port, body)
        refused = rounds(srv.port, 5, between=lambda: (
            announce_bodies(srv.port, 20, sources, target, held), settle(srv.port, 60)))
        status = uploader.communicate(timeout=90)[0]
        print(f"bodies never sent to {target.decode()}: {len(refused)} of 15 client operations "
              f"refused ({refused}); steady upload answered {status}; {len(held)} opened")
        assert refused == []
        assert status == "200", status
    finally:
        if uploader is not None and uploader.poll() is None:
            uploader.kill()
            uploader.wait()
        for s in held:
            s.close()
        finish(srv)


# ---- one account's sessions ----

def ws_text(s, text):
    """Sends one text frame on a raw WebSocket."""
    s.sendall(masked_frame(0x1, text.encode()))


def answer_of(s, name, timeout=10.0):
    """The body of the first text frame called name that arrives on a raw WebSocket; None when
    the connection ends or none comes within timeout."""
    pending, deadline = b"", time.monotonic() + timeout
    while time.monotonic() < deadline:
        s.settimeout(max(0.05, deadline - time.monotonic()))
        try:
            data = s.recv(65536)
        except (socket.timeout, OSError):
            return None
        if not data:
            return None
        frames, pending = server_frames(pending + data)
        for opcode, payload in frames:
            if opcode == 0x1 and payload.startswith(b'{"%s"' % name.encode()):
                return body_of(payload.decode())
    return None


def token_logons(port, token, count, sources, held):
    """count WebSockets (from sources in turn) that log on under token and then stay; returns
    how many logons succeeded. The sockets are added to held."""
    logged_on = 0
    for i in range(count):
        s = pre_logon_websocket(port, sources[i % len(sources)])
        if s is None:
            continue
        held.append(s)
        try:
            ws_text(s, connect_request(access_token=token))
        except OSError:
            continue
        answer = answer_of(s, "connect_response")
        if answer is not None and answer["result"] == 1:
            logged_on += 1
    return logged_on


def test_one_account_cannot_hold_the_connections_with_logged_on_sessions(tmp_path):
    # Sixty connections in all. One account's token logs on from four addresses, again and
    # again: its sessions are bounded (a quarter of the table here), and the connections of the
    # logons refused beyond the bound have not logged on, so they give way.
    srv = start(tmp_path, {"MV_MAX_CONNECTIONS": "60", "MV_WS_LOGON_TIMEOUT_SECONDS": "120"})
    held = []
    sources = [f"127.0.0.{2 + i}" for i in range(4)]
    try:
        token, _ = tokens(srv, FLOODER[2], FLOODER[3], host="127.0.0.2")
        assert client_round(srv.port) == []
        logged_on = [token_logons(srv.port, token, 80, sources, held)]
        refused = rounds(srv.port, 5, between=lambda: (
            logged_on.append(token_logons(srv.port, token, 10, sources, held)),
            settle(srv.port, 60)))
        print(f"one account's token logons: {sum(logged_on)} of {len(held)} logged on; "
              f"{len(refused)} of 15 client operations refused ({refused})")
        assert refused == []
        assert sum(logged_on) <= 15, logged_on
        assert "Too many sessions of the user (sid_login: flood-account" in srv.log
    finally:
        for s in held:
            s.close()
        finish(srv)


# ---- replies held for sessions that never read ----

# A history of about 4.5 MiB between the two accounts: every synchronising load of the flooder
# answers a page of about 4 MiB.
PAGE_MESSAGES = 70
PAGE_TEXT = "h" * (64 << 10)


def seed_history(srv):
    with sqlite3.connect(srv.data / "history.db") as db:
        db.executemany("insert into messages (guid, dt, type, author_id, sender_id, "
                       "subscriber_id, conference_tag, text_value, status) "
                       "values (?, ?, 1, ?3, ?3, ?4, '', ?, 3)",
                       [(f"big{i:03d}", 1_000 + i, USER[0], FLOODER[0], PAGE_TEXT)
                        for i in range(PAGE_MESSAGES)])
    db.close()


def readers_that_never_read(port, token, count, sources):
    """count logged-on sessions (sources in turn) with a small receive buffer that each ask for
    three pages of history and never read; returns their sockets."""
    held = []
    for i in range(count):
        s = ws_handshake(port, source=sources[i % len(sources)], rcvbuf=4096)
        held.append(s)
        ws_text(s, connect_request(access_token=token))
        assert answer_of(s, "connect_response")["result"] == 1
        for _ in range(3):
            ws_text(s, frame("load_messages", {"from_dt": 1}))
    return held


def keep_sending_until_closed(held, seconds):
    """Sends a frame on every socket each half second, as a client that writes but never reads;
    returns, per socket, how long after the start its connection was found closed (None: open
    throughout)."""
    closed = [None] * len(held)
    started = time.monotonic()
    while time.monotonic() - started < seconds and None in closed:
        for i, s in enumerate(held):
            if closed[i] is not None:
                continue
            try:
                ws_text(s, frame("ping_test", {}))
            except OSError:
                closed[i] = time.monotonic() - started
        time.sleep(0.5)
    return closed


@pytest.mark.parametrize("budget_mib", [256, 16], ids=["a write that makes no progress",
                                                       "the send budget"])
def test_replies_held_for_sessions_that_never_read_are_let_go(tmp_path, budget_mib):
    # Eight sessions of one account ask for three pages of about 4 MiB each and never read, but
    # keep sending. A write of which nothing is taken for 10 s ends each of them; with a send
    # budget of 16 MiB, those past their share of it end at once.
    srv = start(tmp_path, {"MV_SEND_BUFFER_MIB": str(budget_mib)}, prepare_more=seed_history)
    held = []
    try:
        token, _ = tokens(srv, FLOODER[2], FLOODER[3], host="127.0.0.2")
        before = rss_kib(srv.proc.pid)
        held = readers_that_never_read(srv.port, token, 8, [f"127.0.0.{2 + i}" for i in range(4)])
        refused = client_round(srv.port)
        grown = (rss_kib(srv.proc.pid) - before) >> 10
        closed = keep_sending_until_closed(held, 40)
        refused += client_round(srv.port)
        print(f"sessions that never read ({budget_mib} MiB send budget): closed after "
              f"{[None if c is None else round(c, 1) for c in closed]} s; the server grew by "
              f"{grown} MiB; {len(refused)} of 6 client operations refused ({refused})")
        assert None not in closed, closed
        assert max(closed) <= 30, closed
        assert refused == []
        if budget_mib == 16:
            assert "send budget" in srv.log
            # Dropped at the message that passed the share, not after a stalled write.
            assert sum(1 for c in closed if c <= 5) >= 4, closed
        else:
            assert "nothing of a write taken for 10 s" in srv.log
    finally:
        for s in held:
            s.close()
        finish(srv)
