"""Single sign-on negotiations against the real server and a real KDC: a negotiation in two
steps (a SPNEGO offer of Kerberos without a token, then the Kerberos ticket) logs on; one given up
half way holds its place only while its connection lasts, and a logon of any kind ends it; the
negotiations under way are bounded per address, the logons past the bound refused; offers without
a token give way to real sign-ons past the bound in all; and a session already logged on signs on
no further, nothing of its sign-on kept."""
import asyncio
import base64
import json
import sqlite3

import pytest

from frontend_server import scaled, wait_for
from test_directory import client_ticket, kdc, sso_server  # noqa: F401  (the KDC fixture)
from ws_client import ANSWER_WAIT, body_of, connect, logon, name_of, password_logon, run

USER = (3301, "Beside Sign-on", "beside-sign-on", "beside-sign-on-password-1", 3301)

SPNEGO = bytes.fromhex("06062b0601050502")
KERBEROS = bytes.fromhex("06092a864886f712010202")


def der(tag, body):
    if len(body) < 0x80:
        return bytes([tag, len(body)]) + body
    size = len(body).to_bytes((len(body).bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + body


def offer():
    """A SPNEGO NegTokenInit that lists Kerberos and carries no mechanism token: the acceptor
    asks for the next token."""
    mechanisms = der(0xa0, der(0x30, KERBEROS))
    return base64.b64encode(der(0x60, SPNEGO + der(0xa0, der(0x30, mechanisms)))).decode()


def follow_up(ticket_b64):
    """A SPNEGO NegTokenResp that carries the Kerberos token."""
    token = base64.b64decode(ticket_b64)
    return base64.b64encode(der(0xa1, der(0x30, der(0xa2, der(0x04, token))))).decode()


async def answer(ws):
    """(name, body) of the server's next answer to a negotiation step."""
    while True:
        text = await asyncio.wait_for(ws.recv(), ANSWER_WAIT)
        if isinstance(text, str) and name_of(text) in ("sso_negotiate_response",
                                                       "connect_response"):
            return name_of(text), body_of(text)


async def step(ws, token):
    await ws.send(json.dumps({"sso_negotiate_request": {"in_token_b64": token}}))
    return await answer(ws)


async def begin(port, host):
    """A connection from host that asks for single sign-on and sends the offer; (socket, the
    offer's answer)."""
    ws = await connect(port, host)
    await ws.send(json.dumps({"connect_request": {}}))
    name, body = await answer(ws)
    assert (name, body["status"]) == ("sso_negotiate_response", 2), body
    return ws, await step(ws, offer())


CONTINUE = ("sso_negotiate_response", 2)


async def begin_when_free(srv, host):
    """A negotiation from host that the server takes (continue), once the ends of connections
    closed just before have reached it; fails when none is taken within a while."""
    deadline = asyncio.get_running_loop().time() + scaled(10, srv.binary)
    while True:
        ws, got = await begin(srv.port, host)
        if (got[0], got[1].get("status")) == CONTINUE:
            return ws
        await ws.close()
        assert asyncio.get_running_loop().time() < deadline, got
        await asyncio.sleep(0.1)
REFUSED = ("connect_response", 6)

# The bound, the hosts of the negotiations that fill it, a host whose negotiation is refused
# then, and one whose negotiation is still taken. (Past the bound in all, a negotiation without
# a token gives way instead: see the test of offers without a token.)
BOUNDS = [
    ("per address", {"MV_SSO_NEGOTIATIONS_PER_ADDRESS": "3"},
     ["127.0.0.1"] * 3, "127.0.0.1", "127.0.0.2"),
]


@pytest.mark.parametrize("case,settings,hosts,refused_host,other_host", BOUNDS,
                         ids=[b[0] for b in BOUNDS])
def test_negotiations_end_with_their_connections_and_are_bounded(tmp_path, kdc,  # noqa: F811
                                                                 seeded_server, case, settings,
                                                                 hosts, refused_host,
                                                                 other_host):
    srv = sso_server(tmp_path, kdc, seeded_server, **settings)
    try:
        async def fill():
            """Negotiations given up half way on every host; the answers of one more from
            refused_host, and of one from other_host (None without)."""
            held = []
            try:
                for host in hosts:
                    held.append(await begin_when_free(srv, host))
                ws, got = await begin(srv.port, refused_host)
                held.append(ws)
                past = (got[0], got[1].get("result", got[1].get("status")))
                other = None
                if other_host:
                    ws, got = await begin(srv.port, other_host)
                    held.append(ws)
                    other = (got[0], got[1]["status"])
                return past, other
            finally:
                for ws in held:
                    await ws.close()

        async def two_steps():
            """A whole negotiation: the offer, then the ticket; its answers and the logon's."""
            ws, first = await begin(srv.port, "127.0.0.1")
            try:
                second = await step(ws, follow_up(client_ticket(kdc)))
                logon = await answer(ws) if second[1].get("status") == 1 else None
                return first, second, logon
            finally:
                await ws.close()

        first, second, logon = run(two_steps())
        assert (first[0], first[1]["status"]) == CONTINUE, first
        assert second == ("sso_negotiate_response", second[1]) and second[1]["status"] == 1, second
        assert logon is not None and logon[0] == "connect_response", logon
        assert logon[1]["result"] == 1, logon

        # The places of negotiations given up come back once their connections end: each round
        # fills the bound again, and the one past it is refused again.
        for _ in range(2):
            past, other = run(fill())
            assert past == REFUSED, past
            if other_host:
                assert other == CONTINUE, other
        assert wait_for(lambda: "Too many negotiations under way" in srv.log)
    finally:
        assert srv.stop()[0] == 0


def outcome(got):
    """(frame name, status or result) of a step's answer."""
    return got[0], got[1].get("status", got[1].get("result"))


async def sign_on(port, host, ticket):
    """A sign-on in one step with a Kerberos ticket, from host: the outcome of the step and the
    result of the logon that follows it (None without)."""
    ws = await connect(port, host)
    try:
        await ws.send(json.dumps({"connect_request": {}}))
        assert outcome(await answer(ws)) == CONTINUE
        got = outcome(await step(ws, ticket))
        result = (await answer(ws))[1]["result"] if got == ("sso_negotiate_response", 1) else None
        return got, result
    finally:
        await ws.close()


def test_offers_without_a_token_give_way_to_real_sign_ons(tmp_path, kdc,  # noqa: F811
                                                            seeded_server):
    # Eight negotiations in all, two per address, and a logon deadline far past the test: only
    # giving way can make room. Six addresses fill the store with offers that carry no token and
    # keep making more between the client's sign-ons.
    srv = sso_server(tmp_path, kdc, seeded_server, MV_SSO_NEGOTIATIONS="8",
                     MV_SSO_NEGOTIATIONS_PER_ADDRESS="2", MV_WS_LOGON_TIMEOUT_SECONDS="120")

    async def go():
        held = []

        async def offers(count):
            for i in range(count):
                ws, _ = await begin(srv.port, f"127.0.0.{20 + i % 6}")
                held.append(ws)
        try:
            await offers(12)
            first = held[0]
            signed = []
            for _ in range(3):
                signed.append(await sign_on(srv.port, "127.0.0.9", client_ticket(kdc)))
                await offers(6)
            # The first offer gave way long ago: its ticket finds no negotiation to finish.
            late = outcome(await step(first, follow_up(client_ticket(kdc))))
            return signed, late
        finally:
            for ws in held:
                await ws.close()

    signed, late = run(go(), 120)
    print(f"offers without a token: the client's sign-ons {signed}; the first offer's ticket "
          f"{late}")
    assert signed == [(("sso_negotiate_response", 1), 1)] * 3, signed
    assert late != ("sso_negotiate_response", 1), late


def test_a_logon_ends_the_negotiation_its_connection_began(tmp_path, kdc,  # noqa: F811
                                                           seeded_server):
    # Two negotiations per address. Two connections of one address offer a sign-on, then log on
    # with a password instead and stay: their negotiations are over, and a third connection of
    # the address may negotiate.
    srv = sso_server(tmp_path, kdc, seeded_server, users=[USER],
                     MV_SSO_NEGOTIATIONS_PER_ADDRESS="2", MV_WS_LOGON_TIMEOUT_SECONDS="120")

    async def go():
        held = []
        try:
            for _ in range(2):
                ws, got = await begin(srv.port, "127.0.0.2")
                held.append(ws)
                assert outcome(got) == CONTINUE, got
                answered = body_of((await logon(ws, login=USER[2], password=USER[3]))[-1])
                assert answered["result"] == 1, answered
            ws, got = await begin(srv.port, "127.0.0.2")
            held.append(ws)
            return outcome(got)
        finally:
            for ws in held:
                await ws.close()

    got = run(go(), 60)
    assert got == CONTINUE, got


def test_a_sign_on_of_a_logged_on_session_stores_nothing(tmp_path, kdc,  # noqa: F811
                                                         seeded_server):
    # A session logged on with a password presents the ticket of a principal the server does
    # not know: refused, and the principal is not registered.
    srv = sso_server(tmp_path, kdc, seeded_server, users=[USER])

    async def go():
        ws, answered = await password_logon(srv.port, USER[2], USER[3])
        try:
            assert answered["result"] == 1, answered
            return outcome(await step(ws, client_ticket(kdc)))
        finally:
            await ws.close()

    got = run(go(), 60)
    with sqlite3.connect(srv.data / "main.db") as db:
        principals = db.execute("select id from clients where login = 'alice@TEST.LOCAL'")
        registered = principals.fetchall()
    db.close()
    assert (got, registered) == (REFUSED, []), (got, registered)
