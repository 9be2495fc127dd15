"""Log lines on the real server stay one line each and within the cap, whatever outside text they
quote: a forged line hidden in a value never appears as a line of its own, and a value of
megabytes makes a line of at most the cap."""
import asyncio
import json

import pytest
import websockets

from frontend_server import Server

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
    log = server.log
    line = next(line for line in log.split("\n") if "Account not found for access token" in line)
    assert "\\x0a[2026-01-01 00:00:00.000] [System] [info] FORGED" in line, line[:300]
    assert "\\x1b[31m" in line and "\x1b" not in log
    check_log(log)
