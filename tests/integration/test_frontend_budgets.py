"""What one address can make the front end spend, on the real server: the lines of a flood of
malformed requests stay within the address's budget of lines (and another address's line still
gets through); a WebSocket message sent in one-byte fragments is refused as too big (close 1009)
once its pieces pass their bound, before it costs the server much CPU time; connections that
send half a TLS ClientHello and stall cost the server little memory, and it has that back once
they are gone; bodies of the speed test's upload, which anyone may send, hold a share of the
connections and of the receive budget of their own."""
import os
import resource
import socket
import ssl
import struct
import threading
import time

import pytest

from frontend_server import (Server, cpu_factor, finish, resident_size_unbounded, rss_kib,
                             server_connections, server_frames, wait_for, without_quarantine,
                             ws_handshake)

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
