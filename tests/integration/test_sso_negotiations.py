"""Single sign-on negotiations against the real server and a real KDC: a negotiation in two
steps (a SPNEGO offer of Kerberos without a token, then the Kerberos ticket) logs on; one given up
half way holds its place only while its connection lasts; and the negotiations under way are
bounded per address and in all, the logons past the bound refused."""
import asyncio
import base64
import json

import pytest

from frontend_server import scaled, wait_for
from test_directory import client_ticket, kdc, sso_server  # noqa: F401  (the KDC fixture)
from ws_client import ANSWER_WAIT, body_of, connect, name_of, run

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
# then, and one whose negotiation is still taken.
BOUNDS = [
    ("per address", {"MV_SSO_NEGOTIATIONS_PER_ADDRESS": "3"},
     ["127.0.0.1"] * 3, "127.0.0.1", "127.0.0.2"),
    ("in all", {"MV_SSO_NEGOTIATIONS": "3"},
     ["127.0.0.1", "127.0.0.2", "127.0.0.3"], "127.0.0.4", None),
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
