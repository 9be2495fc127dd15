"""Log lines on the real server stay one line each and within the cap, whatever outside text they
quote: a forged line hidden in a value never appears as a line of its own, and a value of
megabytes makes a line of at most the cap. The values come through each area's paths (a client's
conference tag, call name, message guid, mute key and display name, a worker's job id, a
partner's external id and its webhook receiver's reply), a flood of oversized media frames
writes a few lines, not one per frame, and a failed outbound TLS handshake is one line. The datagram socket of WebSocket media listens on loopback
only and drops a stranger's datagram without a word."""
import asyncio
import json
import os
import socket
import struct
import subprocess
import time

import pytest
import requests
import websockets

import netns
import ws_client
from frontend_server import Server, wait_for
from test_webhooks import partner  # noqa: F401  (the fixture of the partner's network)

FORGED = "\n[2026-01-01 00:00:00.000] [System] [info] FORGED LINE administrator logged on"
# The cap on a message, plus the date, logger and level before it.
LINE_CAP = 4096 + 64


@pytest.fixture
def server(tmp_path):
    from conftest import MVSERVER
    srv = Server(MVSERVER, tmp_path).start()
    yield srv
    assert srv.stop()[0] == 0


def check_log(log):
    lines = log.split("\n")
    assert not [line for line in lines if "FORGED" in line and not line.startswith("[20")]
    assert not [line for line in lines if line.startswith("[2026-01-01 00:00:00.000]")]
    long = [len(line) for line in lines if len(line) > LINE_CAP]
    assert not long, long


def test_a_refused_token_with_a_hostile_login_writes_one_capped_line(server):
    login = FORGED + "\x1b[31m" + "x" * (2 * 1024 * 1024)

    async def go():
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/", max_size=None) as ws:
            await ws.send(json.dumps({"connect_request": {"login": login,
                                                          "access_token": "not-a-token"}}))
            return json.loads(await asyncio.wait_for(ws.recv(), 15))
    answer = asyncio.run(go())
    assert answer["connect_response"]["result"] != 1, answer
    # The login is quoted cut short, so the line may wait for the next flush.
    assert wait_for(lambda: "Account not found for access token" in server.log)
    log = server.log
    line = next(line for line in log.split("\n") if "Account not found for access token" in line)
    assert "\\x0a[2026-01-01 00:00:00.000] [System] [info] FORGED" in line, line[:300]
    assert "\\x1b[31m" in line and "\x1b" not in log
    check_log(log)


# --- outside values in each area's lines ---------------------------------------------------------

# A value a client, a worker or a partner sends, that the server quotes in a log line: the forged
# line with a terminal escape, and the same with megabytes after it.
HOSTILE = FORGED + "\x1b[31m"
ESCAPED = "\\x0a[2026-01-01 00:00:00.000] [System] [info] FORGED LINE administrator logged on"


def sizes(megabytes):
    return [HOSTILE, HOSTILE + "x" * (megabytes * 1024 * 1024)]


def check_quoted(log, phrase):
    """The log holds a line with the phrase that quotes the forged value escaped, and neither a
    forged line, a raw escape byte nor a line over the cap anywhere."""
    quoting = [line for line in log.split("\n") if phrase in line and ESCAPED in line]
    assert quoting, (phrase, [line[:300] for line in log.split("\n") if phrase in line])
    assert "\x1b" not in log
    check_log(log)


ALICE = (1001, "Alice", "alice", "wonderland-pass", 1)
# A display name of 100 KB holding the forged line.
MALLORY = (1002, HOSTILE + "n" * 100_000, "mallory", "mallory-pass", 0)
ROOM = {"id": 700, "founder_id": ALICE[0], "name": "Room", "tag": "room"}
DELETED = 6


@pytest.fixture
def chat_server(seeded_server):
    return seeded_server(users=[u[:4] + (u[0] - 1000, u[4]) for u in (ALICE, MALLORY)],
                         conferences=[ROOM], members=[(700, ALICE[0]), (700, MALLORY[0])])


# Each path: the phrase of the line that quotes the value, the frame name, its body; each is
# sent with every value of the table by Alice.
PATHS = {
    "conference tag": ("tries to connect to not existing conference",
                       "connect_to_conference_request", lambda v: {"tag": v}, 1),
    "call name": ("trying to call to not connected responder", "call_request",
                  lambda v: {"name": v, "id": 0, "connection_id": 0, "type": 0,
                             "time_limit": 0}, 1),
    "message guid": ("Delete target not found", "delivery_messages",
                     lambda v: [{"guid": v, "type": 1, "status": DELETED, "subscriber_id": 1002,
                                 "text": ""}], 3),
    "mute key": ("UpdateChatMute :: updated", "chat_mute_update",
                 lambda v: {"target_type": "conference", "target_key": v, "muted": True,
                            "request_id": "m1"}, 1),
}


@pytest.mark.parametrize("area", sorted(PATHS))
def test_a_clients_value_makes_one_escaped_capped_line(chat_server, area):
    phrase, name, body, megabytes = PATHS[area]

    async def go():
        alice = await ws_client.log_on(chat_server.port, ALICE)
        for value in sizes(megabytes):
            await alice.send(name, body(value))
        # Every frame was handled once a frame sent after them is answered.
        await alice.send("connect_to_conference_request", {"tag": "no-such-room"})
        await alice.expect("connect_to_conference_response")
        await alice.close()
    ws_client.run(go())
    assert wait_for(lambda: phrase in chat_server.log and ESCAPED in chat_server.log)
    check_quoted(chat_server.log, phrase)


def test_a_display_name_makes_one_escaped_capped_line(chat_server):
    async def go():
        alice = await ws_client.log_on(chat_server.port, ALICE)
        mallory = await ws_client.log_on(chat_server.port, MALLORY)
        for client in (alice, mallory):
            await client.send("connect_to_conference_request", {"tag": "room"})
            joined = await client.expect("connect_to_conference_response")
            assert joined["result"] == 1, joined
        # A kick from a plain member is refused, and the refusal's line names her.
        await mallory.send("member_action", {"id": [ALICE[0]], "action": 9, "grants": 0})
        assert (await mallory.expect("member_action"))["result"] == 2
        await mallory.close()
        await alice.close()
    ws_client.run(go())
    # The name comes first in the line, which is cut within it.
    phrase = "Processor::MemberAction client \\x0a[2026-01-01"
    assert wait_for(lambda: phrase in chat_server.log)
    check_quoted(chat_server.log, phrase)


def test_a_worker_job_id_makes_one_escaped_capped_line(tmp_path, seeded_server):
    from test_can import TOKEN, make_server, worker
    server = make_server(seeded_server, tmp_path, {"MV_CAN_SERVICE_TOKEN": TOKEN})
    server.workers = []
    try:
        node = worker(server, "rec-1", "recorder")
        for value in sizes(2):
            node.report(value, "completed")
        phrase = "CAN event ignored from a node not holding the job"
        assert wait_for(lambda: phrase in server.log and ESCAPED in server.log)
        check_quoted(server.log, phrase)
    finally:
        for w in server.workers:
            w.stop()


def test_a_failed_outbound_tls_handshake_is_told_in_one_line(tmp_path):
    """The vendor link's requests reach a service whose certificate nobody here vouches for:
    each fails at its handshake, in one line, and no failed write of the request follows."""
    from conftest import MVSERVER, SOURCE_DIR
    tools = tmp_path / "tools"
    tools.mkdir()
    subprocess.run(["/usr/bin/python3", str(SOURCE_DIR / "tests/tools/make_test_certs.py"),
                    str(tools)], check=True, timeout=60, capture_output=True)
    requests_log = tools / "requests.log"
    vendor = subprocess.Popen(
        ["/usr/bin/python3", str(SOURCE_DIR / "tests/tools/fake_vendor_service.py"), "--cert",
         str(tools / "server.pem"), "--key", str(tools / "server.key"), "--log",
         str(requests_log)], stdout=subprocess.PIPE, text=True)
    try:
        port = int(vendor.stdout.readline().split()[1])
        url = f"https://127.0.0.1:{port}"
        srv = Server(MVSERVER, tmp_path / "srv",
                     env={"MV_VENDOR_WEB_SERVICE": url, "MV_VENDOR_API_SERVICE": url}).start()
        try:
            assert wait_for(lambda: "handshake error" in srv.log), srv.log[-2000:]
        finally:
            assert srv.stop()[0] == 0
        lines = [line for line in srv.log.split("\n") if "HttpsImplDirect" in line]
        assert lines and all("HttpsImplDirect :: handshake error: " in line for line in lines), lines
        assert "write error" not in srv.log
        assert not requests_log.exists() or requests_log.read_text() == ""
    finally:
        vendor.terminate()
        vendor.wait()


def test_a_partner_external_id_makes_one_escaped_capped_line(seeded_server):
    from urllib.parse import quote
    from test_partner_rooms import (ENABLED, JWT_SECRET, SECRET_A, TEACHER, USERS, curl, join,
                                    partner_accounts, service_token)
    server = seeded_server(users=USERS, prepare=partner_accounts, extra=ENABLED,
                           env={"MV_JWT_SECRET": JWT_SECRET})
    token = service_token(server, "lms-a", SECRET_A)
    # The id is part of the path, which the request header's cap (8 KiB) bounds.
    for value in (HOSTILE, HOSTILE + "x" * 6000):
        status, room = curl(server, "PUT", "rooms/" + quote(value, safe=""), token=token,
                            body={"title": "Algebra"})
        if status == 200:
            # A join starts the room's recording; with no recorder it fails, quoting the id.
            join_token = room["teacher_join_url"].rsplit("/", 1)[1]
            answer, _ = ws_client.run(join(server.port, TEACHER, room["tag"], join_token))
            assert answer["result"] == 1, answer
    phrase = "Partner conference automatic recording failed"
    assert wait_for(lambda: phrase in server.log and ESCAPED in server.log)
    check_quoted(server.log, phrase)


@pytest.mark.skipif(not netns.can_make_namespaces(),
                    reason="needs root and ip netns for the partner's network")
def test_a_webhook_reply_body_makes_one_escaped_capped_line(tmp_path, partner):  # noqa: F811
    from test_webhooks import PARTNER, make_server, row, seed
    ns, ca, receiver = partner
    server = make_server(ns, ca, tmp_path / "server")
    try:
        seed(server, [(801, f"https://{PARTNER}:{receiver.port}/forged", "rec-forged"),
                      (802, f"https://{PARTNER}:{receiver.port}/forged-huge", "rec-huge")])
        # The huge reply is cut short by the server: that delivery is tried again later.
        assert wait_for(lambda: row(server, 801)[0] == "failed" and row(server, 802)[1] >= 1,
                        timeout=30), (row(server, 801), row(server, 802)[:5])
        # The row changes before the line is flushed to the log.
        phrase = "Integration webhook delivery failed"
        assert wait_for(lambda: phrase in server.log and ESCAPED in server.log)
        check_quoted(server.log, phrase)
    finally:
        server.stop()


def test_a_flood_of_oversized_media_frames_writes_a_few_lines(chat_server):
    phrase = "WSMServer::Send, too big media payload"
    # Channel 1 (media), then the header's ssrc and port, then more payload than a datagram holds.
    oversized = bytes([1, 0, 0, 0, 0, 7, 0x13, 0x88, 0, 0]) + b"\0" * 4096

    async def go():
        alice = await ws_client.log_on(chat_server.port, ALICE)
        for _ in range(300):
            await alice.ws.send(oversized)
        await alice.send("connect_to_conference_request", {"tag": "no-such-room"})
        await alice.expect("connect_to_conference_response")
        await alice.close()
    ws_client.run(go())
    assert wait_for(lambda: phrase in chat_server.log)
    lines = [line for line in chat_server.log.split("\n") if phrase in line]
    assert 1 <= len(lines) <= 11, len(lines)


# --- the datagram sockets of WebSocket media -----------------------------------------------------

def udp_sockets(pid):
    """{port: local IPv4 address} of the process's IPv4 UDP sockets."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    found = {}
    with open(f"/proc/{pid}/net/udp") as table:
        for row in table.read().splitlines()[1:]:
            fields = row.split()
            if fields[9] in inodes:
                address, port = fields[1].split(":")
                found[int(port, 16)] = socket.inet_ntoa(struct.pack("<I", int(address, 16)))
    return found


@pytest.fixture
def media_server(seeded_server):
    from test_media_relay import free_udp_pair
    start = free_udp_pair()
    srv = seeded_server(users=[ALICE[:4] + (1, 1)], env={"MV_JWT_SECRET": MEDIA_SECRET},
                        extra=f"[Translator]\nStartPort = {start}\nCount = 2\n")
    srv.relay_ports = [start, start + 1]
    return srv


MEDIA_SECRET = "media-log-secret-0123456789"


def test_a_media_datagram_socket_listens_on_loopback_and_says_nothing_of_strangers(media_server):
    from test_media_relay import media_frame, udp_test_packet
    relay = media_server.relay_ports[0]
    probe = udp_test_packet()
    stranger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    stranger.bind(("127.0.0.1", 0))

    async def go():
        control = await ws_client.log_on(media_server.port, ALICE)
        before = udp_sockets(media_server.proc.pid)
        async with ws_client.connect(media_server.port) as media:
            attached = await ws_client.logon(media, access_token=control.answer["access_token"],
                                             channel_type=1)
            assert ws_client.body_of(attached[-1])["result"] == 1
            # The first frame of an SSRC opens its datagram socket; the relay echoes the probe.
            await media.send(media_frame(77, relay, probe))
            assert isinstance(await asyncio.wait_for(media.recv(), 10), bytes)
            opened = {p: a for p, a in udp_sockets(media_server.proc.pid).items()
                      if p not in before}
            assert len(opened) == 1, opened
            (port, address), = opened.items()
            # A datagram from a port that is no relay's, too big as well: dropped unheard. The
            # next echo comes through the same socket after it, so it has been handled then.
            stranger.sendto(b"\0" * 3000, ("127.0.0.1", port))
            await media.send(media_frame(77, relay, probe))
            assert isinstance(await asyncio.wait_for(media.recv(), 10), bytes)
        await control.close()
        return address
    address = ws_client.run(go())
    stranger.close()
    assert address == "127.0.0.1"
    assert "SendToWS" not in media_server.log


# --- floods: how fast outside input can make the log grow ----------------------------------------

# How long each flood lasts. Every line a flood triggers goes through the address's budget:
# LogSourceBurst lines (10) in each LogSourceWindowSec (10 s) window, each line at most LINE_CAP
# bytes; so a flood shorter than a window adds at most that many lines, plus the few lines of
# its set-up (a logon, a ban).
FLOOD_SECONDS = 3.0
BURST = 10
SETUP_BYTES = 16 * 1024
FLOOD_CAP = BURST * LINE_CAP + SETUP_BYTES
LONG = "L" * 3000  # a value the flooded line quotes


def log_bytes(server):
    """(bytes in the log folder, bytes of the console copy)."""
    folder = sum(p.stat().st_size for p in server.logs.iterdir() if p.is_file())
    console = server.root / "stdout.txt"
    return folder, console.stat().st_size if console.exists() else 0


def measure(server, flood):
    """Runs flood(deadline) and returns how many bytes the log grew by in the meantime: the
    larger of the log folder's growth and the console copy's (a rotating file stops growing at
    its cap; the console copy does not)."""
    before = log_bytes(server)
    asyncio.run(flood(time.monotonic() + FLOOD_SECONDS))
    time.sleep(1.2)  # the loggers flush every second
    after = log_bytes(server)
    grown = max(after[0] - before[0], after[1] - before[1])
    print(f"log growth: {grown / FLOOD_SECONDS / 1e6:.3f} MB/s ({grown} bytes)")
    return grown


async def drain(ws):
    try:
        async for _ in ws:
            pass
    except websockets.ConnectionClosed:
        pass


async def pour(port, frames, deadline, reconnect=True):
    """Sends the frames round and round on one connection until the deadline, reading whatever
    comes back; opens another connection when the server closes one (unless told not to)."""
    while time.monotonic() < deadline:
        async with ws_client.connect(port) as ws:
            reader = asyncio.ensure_future(drain(ws))
            try:
                while time.monotonic() < deadline:
                    for f in frames:
                        await ws.send(f)
                    await asyncio.sleep(0)
            except websockets.ConnectionClosed:
                pass
            reader.cancel()
        if not reconnect:
            return


def test_a_banned_address_quoting_its_login_cannot_flood_the_log(server):
    async def ban():
        for i in range(6):
            await ws_client.logon_answer(server.port, login=f"nobody-{i}", password="x")
    ws_client.run(ban())
    assert wait_for(lambda: "Fail2Ban::Banned: 127.0.0.1" in server.log), server.log
    frame = ws_client.connect_request(login=LONG, password="x")
    grown = measure(server, lambda deadline: pour(server.port, [frame], deadline))
    assert grown <= FLOOD_CAP, grown
    # With a log file and an output that is no terminal, no copy of the log goes to the output:
    # it would grow without rotation.
    assert "LogonCommandLoop" not in (server.root / "stdout.txt").read_text(errors="replace")


def test_a_reconnecting_sender_of_broken_frames_is_banned_and_cannot_flood_the_log(tmp_path):
    # At warn level: refusals are written, a connection's own info lines (accepted, closed) not.
    from conftest import MVSERVER
    server = Server(MVSERVER, tmp_path, env={"MV_LOGLEVEL": "3"}).start(wait_ready=False)

    def listening():
        try:
            socket.create_connection(("127.0.0.1", server.port), timeout=1).close()
            return True
        except OSError:
            return False
    assert wait_for(listening, timeout=60)
    # A record that cannot read the frame, with a long value the error line previews.
    broken = json.dumps({"schedule_connect": {"tag": LONG, "decline": "yes"}})

    async def flood(deadline):
        while time.monotonic() < deadline:
            try:
                async with ws_client.connect(server.port) as ws:
                    for _ in range(5):
                        await ws.send(broken)
            except (websockets.ConnectionClosed, OSError):
                pass
    grown = measure(server, flood)
    assert grown <= FLOOD_CAP, grown
    # Its broken frames counted toward its address's ban, whichever connection sent them.
    answer = ws_client.run(ws_client.logon_answer(server.port, login="nobody", password="x"))
    assert answer["result"] == 7, answer  # banned
    assert server.stop()[0] == 0


def test_a_logged_on_users_profile_requests_cannot_flood_the_log(chat_server):
    # An action the server does not know: each request is still read and answered.
    frame = ws_client.frame("user_update_request", {"action": 9, "name": LONG, "login": LONG})

    async def flood(deadline):
        alice = await ws_client.log_on(chat_server.port, ALICE)
        reader = asyncio.ensure_future(drain(alice.ws))
        while time.monotonic() < deadline:
            await alice.ws.send(frame)
            await asyncio.sleep(0)
        reader.cancel()
        await alice.ws.close()
    grown = measure(chat_server, flood)
    assert grown <= FLOOD_CAP, grown


# Commands of each area that a client may send only once it has logged on, as a client sends
# them: each one's handler used to write a line of its own for a session not logged on.
BEFORE_LOGON = [
    ws_client.frame("group_list", {}),
    ws_client.frame("group_update_request", {"action": 0, "group": {"id": 0}}),
    ws_client.frame("search_contact", {"query": LONG}),
    ws_client.frame("contacts_update", {"action": 0, "client_id": 5}),
    ws_client.frame("user_update_request", {"action": 1, "name": LONG}),
    ws_client.frame("push_subscription_update", {"endpoint": "https://push.example.net/x"}),
    ws_client.frame("webrtc_offer", {"peer_id": "p", "conference_tag": "t", "scope": "audio",
                                     "sdp": "v=0"}),
    ws_client.frame("webrtc_ice_candidate", {"peer_id": "p", "conference_tag": "t",
                                             "scope": "audio", "candidate": {
                                                 "candidate": "candidate:1 1 udp 1 127.0.0.1 9 "
                                                              "typ host"}}),
    ws_client.frame("webrtc_routes_request", {}),
]
REFUSED = "[SECURITY ALERT!]"


def test_commands_before_logon_cannot_flood_the_log(server):
    """Eight connections of one address send commands that need a logon, without one: each is
    refused before its handler, with lines within the address's budget, and counts toward the
    address's ban like a broken frame. Another address's logon is answered meanwhile."""
    before = server.log.count(REFUSED)

    async def flood(deadline):
        await asyncio.gather(*(pour(server.port, BEFORE_LOGON, deadline) for _ in range(8)))
    grown = measure(server, flood)
    refused = server.log.count(REFUSED) - before
    print(f"commands before logon: {refused} refusal lines")
    assert 1 <= refused <= 2 * BURST, refused
    assert grown <= FLOOD_CAP, grown
    # The refusals counted toward the ban of the flooding address, not of another one.
    answer = ws_client.run(ws_client.logon_answer(server.port, login="nobody", password="x"))
    assert answer["result"] == 7, answer
    answer = ws_client.run(ws_client.logon_answer(server.port, host="127.0.0.2",
                                                  login="nobody", password="x"))
    assert answer["result"] not in (1, 7), answer


def http_flood(server, method, path, headers=None):
    async def flood(deadline):
        def go():
            with requests.Session() as s:
                while time.monotonic() < deadline:
                    s.request(method, server.url(path), headers=headers, data=b"x", timeout=10)
        loop = asyncio.get_running_loop()
        await asyncio.gather(*(loop.run_in_executor(None, go) for _ in range(4)))
    return flood


def test_unknown_upload_ids_cannot_flood_the_log(chat_server):
    async def logon():
        ws, answer = await ws_client.password_logon(chat_server.port, ALICE[2], ALICE[3])
        await ws.close()
        return answer["access_token"]
    token = ws_client.run(logon())
    chat_server.secrets.add(token)
    grown = measure(chat_server, http_flood(
        chat_server, "PUT", "/api/storage/uploads/" + "u" * 1000,
        {"Authorization": f"Bearer {token}", "X-Upload-Offset": "0"}))
    assert grown <= FLOOD_CAP, grown


def test_missing_static_files_cannot_flood_the_log(server):
    grown = measure(server, http_flood(server, "GET", "/assets/" + "m" * 1000 + ".js"))
    assert grown <= FLOOD_CAP, grown


# --- a connection's own lines at info level ------------------------------------------------------

# At info level (the tests' and the development configuration's) each connection writes lines of
# its own: the upgrade with its target and agent, the accept, the logon, the logout, the close.
# They share a budget per address too, so churn from one address cannot turn the log over.
AGENT = "A" * 300
INFO_PATH = "/" + "p" * 300


def churn(port, token=None):
    """Connections from one address that open, log on under token when given, and close, as
    fast as the server takes them."""
    async def flood(deadline):
        while time.monotonic() < deadline:
            try:
                async with ws_client.connect(port, path=INFO_PATH if token is None else "/",
                                             extra_headers={"User-Agent": AGENT}) as ws:
                    if token is not None:
                        await ws_client.logon(ws, access_token=token)
            except (websockets.ConnectionClosed, websockets.InvalidStatusCode, OSError):
                pass
    return flood


@pytest.mark.parametrize("logged_on", [False, True], ids=["handshakes", "logons"])
def test_one_address_connecting_again_and_again_cannot_flood_the_log(chat_server, logged_on):
    token = None
    if logged_on:
        async def logon():
            ws, answer = await ws_client.password_logon(chat_server.port, ALICE[2], ALICE[3])
            await ws.close()
            return answer["access_token"]
        token = ws_client.run(logon())
        chat_server.secrets.add(token)
    grown = measure(chat_server, churn(chat_server.port, token))
    assert grown <= FLOOD_CAP, grown
    # Another address's lines are still written.
    answer = ws_client.run(ws_client.logon_answer(chat_server.port, host="127.0.0.2",
                                                  login=ALICE[2], password=ALICE[3]))
    assert answer["result"] == 1, answer
    assert wait_for(lambda: "WS accept ok: 127.0.0.2:" in chat_server.log and
                    "client_socket: 127.0.0.2:" in chat_server.log, timeout=5)


# Token logons churned from one address: each takes over the stale session its predecessor left
# and leaves one of its own, and each step has a line of its own (the token accepted, the session
# stale, the take-over). They are written within the address's budget like the other session
# lines, however many logons the flood makes.
TOKEN_LINES = ("LogonCommandLoop :: JWT access token accepted",
               "Logout :: Command session stale, delayed cleanup scheduled",
               "LogonClient :: Restored stale command session")


def test_one_address_logging_on_again_and_again_under_a_token_cannot_flood_the_log(
        seeded_server):
    # A signed token stays good after its session ends, so every logon of the flood succeeds.
    server = seeded_server(users=[ALICE[:4] + (1, ALICE[4])],
                           env={"MV_JWT_SECRET": "log-lines-secret-0123456789abcdef"})

    async def logon():
        ws, answer = await ws_client.password_logon(server.port, ALICE[2], ALICE[3])
        await ws.close()
        return answer["access_token"]
    token = ws_client.run(logon())
    server.secrets.add(token)
    accepted = []

    async def flood(deadline):
        while time.monotonic() < deadline:
            async with ws_client.connect(server.port) as ws:
                frames = await ws_client.logon(ws, access_token=token)
                accepted.append(ws_client.body_of(frames[-1])["result"] == 1)
    before = server.log
    grown = measure(server, flood)
    assert sum(accepted) > 3 * BURST, accepted.count(True)
    written = server.log[len(before):]
    lines = {phrase: written.count(phrase) for phrase in TOKEN_LINES}
    assert sum(lines.values()) <= BURST, lines
    assert grown <= FLOOD_CAP, grown
