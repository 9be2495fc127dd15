"""Service kept for well-behaved clients while others misbehave, on the real server: WebSockets
that never log on (they hold their connection only until their logon deadline, and give way
near the connection limit), and bodies held against the receive budget one byte at a time from
many connections or in large uploads from one address. While each attack stands, a client logs
on, fetches a static file and posts; each test prints how many of those were refused."""
import asyncio
import pathlib
import socket
import sys
import time


from frontend_server import finish, seeded, wait_for, ws_handshake
from ws_client import body_of, connect, logon, run

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tools"))
from can_worker import CanWorker  # noqa: E402

USER = (3101, "Kept Client", "kept-client", "kept-password-1", 3101)
INDEX = b"<!doctype html><title>kept</title>"
CAN_TOKEN = "can-node-token-kept-0123456789"
JWT_SECRET = "kept-integration-secret-0123456789"
CLIENT = "127.0.0.9"  # the well-behaved client's address; attackers use 127.0.0.2 to .5
POST = b"POST /api/v1.0/x HTTP/1.1\r\nHost: x\r\n"


def start(tmp_path, env):
    def prepare(srv):
        (srv.www / "content" / "index.html").write_bytes(INDEX)
    return seeded(tmp_path, users=[USER], prepare=prepare,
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

def hold_bodies(port, count, sources, length, sent):
    """count connections (from sources in turn) that announce a body of length and send its
    first sent bytes, then stall."""
    held = []
    for i in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10,
                                         source_address=(sources[i % len(sources)], 0))
        except OSError:
            continue
        held.append(s)
        try:
            s.sendall(POST + b"Content-Length: %d\r\n\r\n" % length + b"b" * sent)
        except OSError:
            pass  # refused while it sent
    return held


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
        assert "receive budget exhausted" in srv.log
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
