"""WebSocket sessions of the real server, plain and TLS, driven by python3-websockets and raw
sockets: the handshake, the read limits, the worker-node path, the slow-consumer abort, and the
client commands that reach the core before a logon (its own steps only)."""
import asyncio
import json
import re
import socket
import ssl
import time

import pytest
import websockets

from frontend_server import masked_frame, wait_for, ws_handshake

CAN_BINARY_ERROR = ('{"type":"error","code":"binary_not_supported",'
                    '"message":"CAN supports JSON text frames only"}')

# One frame per client command, each one its record reads, with the core operation it reaches
# once the session has logged on.
COMMANDS = [
    ('{"user_update_request":{"action":0}}', "UserUpdate"),
    ('{"user_update_response":{}}', "HandleClientDiagnosticCommand"),
    ('{"sso_negotiate_request":{}}', "SSONegotiate"),
    ('{"sso_negotiate_response":{}}', "HandleClientDiagnosticCommand"),
    ('{"connect_request":{}}', "Logon"),
    ('{"connect_response":{}}', "HandleClientDiagnosticCommand"),
    ('{"change_server":{}}', "HandleClientDiagnosticCommand"),
    ('{"ping":{}}', "HandleClientDiagnosticCommand"),
    ('{"set_max_bitrate":{"bitrate":0}}', "SetMaxBitrate"),
    ('{"update_grants":{}}', "HandleClientDiagnosticCommand"),
    ('{"contact_list":{}}', "HandleClientDiagnosticCommand"),
    ('{"search_contact":{"query":""}}', "SearchContact"),
    ('{"contacts_update":{"action":0,"client_id":-1}}', "UpdateContacts"),
    ('{"group_list":{}}', "GroupList"),
    ('{"conferences_list":{}}', "ConferencesList"),
    ('{"device_params":{"id":0,"ssrc":0,"device_type":0,"ord":0,"name":"","metadata":"",'
     '"resolution":0,"color_space":1}}', "GetNewDeviceParams"),
    ('{"device_connect":{"connect_type":0,"device_type":0,"device_id":0,"client_id":0,'
     '"metadata":"","receiver_ssrc":0,"author_ssrc":0,"address":"","port":0,"name":"",'
     '"resolution":47187200,"color_space":1,"video_codec":1,"audio_codec":1,"my":0,'
     '"secure_key":""}}', "AddCaptureDevice"),
    ('{"device_disconnect":{"type":0,"device_id":0,"client_id":0}}', "DeleteCaptureDevice"),
    ('{"renderer_connect":{"device_id":0,"ssrc":0}}', "AddReceiverToTranslation"),
    ('{"renderer_disconnect":{"device_id":0,"ssrc":0}}', "DeleteReceiverFromTranslation"),
    ('{"resolution_change":{"id":0,"resolution":0}}', "ChangeResolution"),
    ('{"microphone_active":{"active_type":0,"device_id":0,"client_id":0}}', "MicrophoneActive"),
    ('{"call_request":{"name":"","id":0,"connection_id":0,"type":0,"time_limit":0}}',
     "CallRequest"),
    ('{"call_response":{"id":0,"connection_id":0,"name":"","type":0,"time_limit":0}}',
     "CallResponse"),
    ('{"conference_update_request":{"action":0,"conference":{"id":0,"avatar":"",'
     '"participants_count":0,"members":[]}}}', "UpdateConference"),
    ('{"conference_update_response":{}}', "HandleClientDiagnosticCommand"),
    ('{"create_temp_conference":{"tag":""}}', "CreateTempConference"),
    ('{"send_connect_to_conference":{"tag":"","connecter_id":0,"connecter_connection_id":0}}',
     "SendConnectToConference"),
    ('{"connect_to_conference_request":{"tag":""}}', "ConnectToConference"),
    ('{"connect_to_conference_response":{}}', "HandleClientDiagnosticCommand"),
    ('{"disconnect_from_conference":{}}', "DisconnectFromConference"),
    ('{"group_update_request":{"action":0,"group":{"id":0}}}', "UpdateGroup"),
    ('{"group_update_response":{}}', "HandleClientDiagnosticCommand"),
    ('{"change_contact_state":{}}', "HandleClientDiagnosticCommand"),
    ('{"turn_speaker":{}}', "TurnSpeaker"),
    ('{"change_member_state":{}}', "HandleClientDiagnosticCommand"),
    ('{"member_action":{"id":[]}}', "MemberAction"),
    ('{"want_speak":{"user_id":0,"user_name":"","is_speak":0}}', "WantSpeak"),
    ('{"schedule_connect":{"tag":"t","name":"n","time_limit":0,"decline":true}}',
     "DeclineConferenceInvite"),
    ('{"delivery_messages":[]}', "DeliveryMessages"),
    ('{"load_messages":{}}', "LoadMessages"),
    ('{"delivery_blobs":{}}', "HandleClientDiagnosticCommand"),
    ('{"load_blobs":[]}', "LoadBlobs"),
    ('{"request_media_addresses":{}}', "RequestMediaAddresses"),
    ('{"media_addresses_list":{}}', "HandleClientDiagnosticCommand"),
    ('{"webrtc_offer":{"peer_id":"","conference_tag":"","scope":"audio","rtc_node_id":"",'
     '"endpoint_id":"","sdp":"v=0"}}', "WebRTCOffer"),
    ('{"webrtc_answer":{}}', "HandleClientDiagnosticCommand"),
    ('{"webrtc_ice_candidate":{"peer_id":"","conference_tag":"","scope":"audio",'
     '"rtc_node_id":"","endpoint_id":"","candidate":{"candidate":"candidate:1 1 udp 1 '
     '127.0.0.1 9 typ host","sdpMid":"","sdpMLineIndex":-1}}}', "WebRTCIceCandidate"),
    ('{"webrtc_routes_request":{}}', "WebRTCRoutes"),
    ('{"push_subscription_update":{"auth":"","endpoint":"","expiration_time":0,"p256dh":"",'
     '"permission":"","platform":"","previous_endpoint":"","provider":"","supported":false,'
     '"token":"","user_agent":""}}', "PushSubscriptionUpdate"),
    ('{"disconnect":{}}', "Logout"),
]


@pytest.fixture
def server(seeded_server):
    # Worker links are on (a service token is configured), so that "/can" stays open. These
    # sessions never log on: their logon deadline is past the length of every test here. The
    # address's budget of lines is raised so that no refusal line is held back, and its frames
    # refused before a logon do not get it banned.
    return seeded_server(env={"MV_CAN_SERVICE_TOKEN": "t0k",
                              "MV_WS_LOGON_TIMEOUT_SECONDS": "120",
                              "MV_LOG_SOURCE_BURST": "1000",
                              "MV_FAIL2BAN": "0"})


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


def tls_context(server):
    ctx = ssl.create_default_context(cafile=server.root_ca)
    ctx.check_hostname = False
    return ctx


def raw_handshake(server, path, rcvbuf=None):
    """A WebSocket client on a plain socket: returns the socket after the 101 response."""
    s = ws_handshake(server.port, path, rcvbuf=rcvbuf)
    s.settimeout(None)
    return s


# The steps of a logon reach the core before it: the logon and the single sign-on step answer
# (Logon without credentials asks for single sign-on: two "sso_negotiate_response" frames), and
# the client's own end of a session that never logged on leaves no trace outside the debug
# level. Every other command is refused before its handler, with the dispatcher's line; which
# operation each reaches once logged on is shown by the dispatch unit test.
LOGON_STEPS = {3, 5, 7}
REFUSED = re.compile(r"WS text command refused before logon: 127\.0\.0\.1:\d+ "
                     r"command_type=(\d+) \[SECURITY ALERT!\]")


@pytest.mark.parametrize("tls", [False, True])
def test_server_header_and_before_logon_only_the_logon_steps_reach_the_core(server, tls):
    replies = []

    async def go():
        url = f"{'wss' if tls else 'ws'}://127.0.0.1:{server.port}/"
        ctx = tls_context(server) if tls else None
        async with websockets.connect(url, ssl=ctx) as ws:
            assert ws.response_headers["Server"] == "Meridvolta.Server/3.0.260806"
            for frame, _ in COMMANDS:
                await ws.send(frame)
            await ws.send('{"chat_mute_update":{}}')  # a name without a command number
            await ws.send(b"\x01\x02")  # binary on a client session
            await ws.send('{"schedule_connect":{"tag":"t","decline":"yes"}}')
            await ws.send('{"connect_request":{"login":"u","password":"hunter2"')
            await ws.ping()  # the connection is still open after every one of them
            try:
                while True:
                    replies.append(await asyncio.wait_for(ws.recv(), 2))
            except (asyncio.TimeoutError, websockets.ConnectionClosed):
                pass
    run(go())
    refused = set(range(0, 52)) - LOGON_STEPS
    assert wait_for(lambda: {int(n) for n in REFUSED.findall(server.log)} == refused), \
        (sorted(refused - {int(n) for n in REFUSED.findall(server.log)}), server.log[-3000:])
    log = server.log
    assert "WS binary message refused before logon: 127.0.0.1:" in log
    # None of the refused ones reached an operation of the core.
    assert "Request from unauthorized session" not in log
    assert "is not available in this build" not in log
    sso = [r for r in replies if isinstance(r, str) and r.startswith('{"sso_negotiate_response"')]
    assert len(sso) == 2, replies
    assert "proto::" in log and "error parse json" in log
    assert "hunter2" not in log
    assert wait_for(lambda: "WS read closed: 127.0.0.1:" in server.log)


def test_frame_over_the_limit_closes_the_connection(server):
    async def go():
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/", max_size=None) as ws:
            with pytest.raises(websockets.ConnectionClosed) as closed:
                await ws.send(b"x" * (8388608 + 1))
                await ws.recv()
            return closed.value.rcvd.code if closed.value.rcvd else None
    assert run(go()) == 1009  # message too big
    assert wait_for(lambda: "WS read failed: 127.0.0.1:" in server.log), server.log


def test_frame_at_the_limit_is_taken(server):
    async def go():
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/", max_size=None) as ws:
            await ws.send(b"x" * 8388608)
            await ws.ping()
    run(go())
    assert "WS read failed" not in server.log


def test_silent_peer_is_dropped_after_the_idle_limit(server):
    s = raw_handshake(server, "/")
    s.settimeout(40)
    started = time.monotonic()
    got_ping = False
    try:
        while True:
            data = s.recv(4096)
            if not data:
                break
            got_ping = got_ping or data[0] == 0x89  # the keep-alive ping, never answered
    except ConnectionResetError:
        pass
    elapsed = time.monotonic() - started
    s.close()
    assert got_ping
    assert 15 <= elapsed <= 30, elapsed
    # An ordinary end of a session, not an error.
    assert wait_for(lambda: re.search(r"\[info\] WS read disconnected: 127\.0\.0\.1:\d+ "
                                      r"error=.*timeout", server.log)), server.log[-2000:]
    assert "WS read failed" not in server.log


def test_worker_link_answers_binary_with_an_error_and_stays_open(server):
    async def go():
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/can",
                                      extra_headers={"Authorization": "Bearer t0k"}) as ws:
            for _ in range(3):
                await ws.send(b"\x00\x01")
                assert await ws.recv() == CAN_BINARY_ERROR
            await ws.send('{"connect_request":{}}')  # a worker link has no command table
            reply = json.loads(await ws.recv())
            assert (reply["type"], reply["code"]) == ("error", "bad_message"), reply
            await ws.ping()
    run(go())
    assert wait_for(lambda: "CAN session opened (authorized: Y, client_socket: 127.0.0.1:"
                    in server.log), server.log
    assert "Processor :: Logon is not available in this build" not in server.log


def test_reading_client_gets_every_reply_in_order(server):
    count = 2000

    async def go():
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/can") as ws:
            replies = []
            for batch in range(count // 200):  # 200 requests in flight
                for i in range(200):
                    await ws.send((batch * 200 + i).to_bytes(4, "big"))
                replies += [await ws.recv() for _ in range(200)]
            assert replies == [CAN_BINARY_ERROR] * count
    run(go())
    assert "slow consumer" not in server.log


def test_client_that_stops_reading_is_aborted_once(server):
    s = raw_handshake(server, "/can", rcvbuf=4096)
    frame = masked_frame(0x2, b"\x00")
    burst = frame * 20000
    s.settimeout(20)
    deadline = time.monotonic() + 40
    try:
        while "WS slow consumer disconnected" not in server.log and time.monotonic() < deadline:
            s.sendall(burst)
    except (ConnectionResetError, BrokenPipeError, socket.timeout):
        pass
    assert wait_for(lambda: "WS slow consumer disconnected (limits: 65536 messages / 16777216 "
                            "bytes, or over 1048576 bytes for 10 s; rejected message: 93 bytes)"
                    in server.log), server.log
    # The connection is gone: reading drains what was sent and then ends.
    s.settimeout(10)
    try:
        while s.recv(65536):
            pass
    except (ConnectionResetError, socket.timeout):
        pass
    s.close()
    assert server.log.count("WS slow consumer disconnected") == 1
    assert "WS read failed" not in server.log
    # The server is unaffected.
    async def still_serving():
        async with websockets.connect(f"ws://127.0.0.1:{server.port}/can") as ws:
            await ws.send(b"\x00")
            assert await ws.recv() == CAN_BINARY_ERROR
    run(still_serving())
