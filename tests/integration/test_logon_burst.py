"""A burst of logons of one user against the real server: the sessions of other users that keep
reading stay connected, and they hear of the user's presence only when it changes."""
import asyncio

import pytest
import websockets

# The server fixture: Alice and Bob on a fresh data folder.
from test_logon_ws import ALICE, BOB, SECRET, TTL, server  # noqa: F401
from ws_client import access_token, body_of, logged_on, logon, connect, name_of, run

SUCCESS = 1
SERVER_ERROR = 6
BYSTANDERS = 20        # Bob's sessions, each reading everything it is sent
BURST = 299            # token logons of Alice after her first one, all within about a second
BURST_HOSTS = ("127.0.0.2", "127.0.0.3")  # under the per-address connection limit
ONLINE = 2


class Reader:
    """Reads a socket until it closes, keeping the change_contact_state bodies about user."""

    def __init__(self, ws, user):
        self.ws, self.user, self.notices = ws, user, []
        self.task = asyncio.ensure_future(self._read())

    async def _read(self):
        try:
            async for text in self.ws:
                if isinstance(text, str) and name_of(text) == "change_contact_state" \
                        and body_of(text)["id"] == self.user:
                    self.notices.append(body_of(text)["state"])
        except websockets.ConnectionClosed:
            pass


async def token_session(port, token, host):
    """(socket, connect_response body, or None when the socket closed before it), reading on."""
    ws = await connect(port, host)
    try:
        answer = body_of((await logon(ws, access_token=token))[-1])
    except websockets.ConnectionClosed:
        answer = None
    Reader(ws, ALICE[0])  # Alice's sessions read too
    return ws, answer


# How many sessions one user may hold: the default, and a bound the whole burst fits in.
SESSION_BOUNDS = [(64, None), (BURST + 1, str(BURST + 1))]


@pytest.fixture(params=SESSION_BOUNDS, ids=["the default bound of sessions",
                                            "a bound the burst fits in"])
def bounded_server(request, seeded_server):
    env = {"MV_JWT_SECRET": SECRET, "MV_JWT_TTL_SEC": str(TTL)}
    if request.param[1]:
        env["MV_MAX_SESSIONS_PER_USER"] = request.param[1]
    srv = seeded_server(users=[ALICE + (1, 1), BOB + (2, 0)], env=env)
    srv.session_bound = request.param[0]
    return srv


def test_logon_burst_of_one_user_leaves_reading_bystanders_connected(bounded_server):
    srv = bounded_server
    token = access_token(srv, ALICE)

    async def go():
        bystanders = [Reader((await logged_on(srv.port, BOB))[0], ALICE[0])
                      for _ in range(BYSTANDERS)]
        first, answer = await token_session(srv.port, token, "127.0.0.2")
        assert answer["result"] == SUCCESS, answer
        # Alice comes online once: every bystander hears of it.
        for b in bystanders:
            for _ in range(100):
                if b.notices:
                    break
                await asyncio.sleep(0.05)
        heard_first = [list(b.notices) for b in bystanders]
        started = asyncio.get_running_loop().time()
        burst = await asyncio.gather(*(token_session(srv.port, token, BURST_HOSTS[i % 2])
                                       for i in range(BURST)))
        took = asyncio.get_running_loop().time() - started
        await asyncio.sleep(2)
        closed = sum(1 for b in bystanders if b.task.done())
        heard = [list(b.notices) for b in bystanders]
        results = sorted({a["result"] if a else None for _, a in burst}, key=str)
        logged = 1 + sum(1 for _, a in burst if a and a["result"] == SUCCESS)
        for ws in [first] + [ws for ws, _ in burst]:
            await ws.close()
        for b in bystanders:
            await b.ws.close()
        return heard_first, heard, closed, results, logged, took

    heard_first, heard, closed, results, logged, took = run(go(), 120)
    assert heard_first == [[ONLINE]] * BYSTANDERS, heard_first
    # Nobody was dropped, and a logon beside Alice's others told nobody anything.
    assert closed == 0, f"{closed} of {BYSTANDERS} bystanders dropped (burst took {took:.2f} s)"
    # As many of Alice's logons as her bound allows succeed; those past it are refused (6).
    assert logged == srv.session_bound, (logged, results)
    assert results == ([SUCCESS] if srv.session_bound > BURST else [SUCCESS, SERVER_ERROR]), \
        results
    assert heard == [[ONLINE]] * BYSTANDERS, heard
    assert "slow consumer" not in srv.log


CYCLES = 150  # logons of Alice, each on a connection closed before the next one opens


def test_coming_and_going_burst_reaches_bystanders_as_few_merged_notices(server):
    """A reconnect wave: Alice logs on again and again, each time on a new connection, while
    Bob's sessions read. Each of them is told of her latest state, not of every logon."""
    token = access_token(server, ALICE)

    async def go():
        bystanders = [Reader((await logged_on(server.port, BOB))[0], ALICE[0])
                      for _ in range(BYSTANDERS)]
        started = asyncio.get_running_loop().time()
        answers = set()
        for i in range(CYCLES):
            async with connect(server.port, BURST_HOSTS[i % 2]) as ws:
                answers.add(body_of((await logon(ws, access_token=token))[-1])["result"])
        took = asyncio.get_running_loop().time() - started
        await asyncio.sleep(2)
        closed = sum(1 for b in bystanders if b.task.done())
        heard = [list(b.notices) for b in bystanders]
        for b in bystanders:
            await b.ws.close()
        return answers, heard, closed, took

    answers, heard, closed, took = run(go(), 120)
    assert answers == {SUCCESS}, answers
    assert closed == 0, f"{closed} of {BYSTANDERS} bystanders dropped"
    counts = [len(h) for h in heard]
    print(f"{CYCLES} logons in {took:.2f} s; contact-state frames per bystander: {counts}")
    # Her last session is kept for a restore, so she is still online: every bystander's last
    # word about her says so.
    assert all(h and h[-1] == ONLINE for h in heard), heard
    # Without merging, a bystander hears of her at every turn.
    assert max(counts) <= CYCLES // 5, counts
