"""Bursts of outgoing frames against the real server, plain and TLS: a reader that a burst of
chat messages is sent to gets every one of them once, whole and in order, and so does the
sender, who gets a notice for each; bursts large enough to leave in several socket writes
included."""
import asyncio
import ssl

import pytest
import websockets

from frontend_server import seed_chat
from ws_client import Client, body_of, frame, logon, run, split

ALICE = (1001, "Alice", "alice", "wonderland")
BOB = (1002, "Bob", "bob", "builder")


@pytest.fixture
def server(seeded_server):
    return seeded_server(seed=lambda db: seed_chat(db, (ALICE, BOB), 1000, 500, "Burst",
                                                   "burst-room"))


async def open_client(server, user, tls):
    if tls:
        ctx = ssl.create_default_context(cafile=server.root_ca)
        ctx.check_hostname = False
        ws = await websockets.connect(f"wss://127.0.0.1:{server.port}/", ssl=ctx, max_size=None)
    else:
        ws = await websockets.connect(f"ws://127.0.0.1:{server.port}/", max_size=None)
    answer = body_of((await logon(ws, login=user[2], password=user[3]))[-1])
    assert answer["result"] == 1, answer
    return Client(ws, answer)


async def guids_of(client, wanted_status, count, timeout=60):
    """The guids of the next count chat messages with that status, in the order they came."""
    guids = []
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while len(guids) < count:
        text = await asyncio.wait_for(client.ws.recv(), deadline - loop.time())
        if not isinstance(text, str):
            continue
        name, body = split(text)
        if name != "delivery_messages":
            continue
        guids += [m["guid"] for m in body if m["status"] == wanted_status]
    return guids


# (messages in the burst, characters of each message's text): small frames that fit one write,
# and larger ones whose burst takes several.
BURSTS = [(200, 16), (200, 2000)]


@pytest.mark.parametrize("tls", [False, True])
@pytest.mark.parametrize("count,size", BURSTS)
def test_burst_reaches_its_reader_whole_and_in_order(server, tls, count, size):
    async def go():
        alice = await open_client(server, ALICE, tls)
        bob = await open_client(server, BOB, tls)
        await asyncio.sleep(0.5)  # the logons' own notices are over
        await alice.drain(0.3)
        await bob.drain(0.3)
        sent = [f"burst-{i:04d}" for i in range(count)]
        texts = {g: g + ":" + "x" * size for g in sent}
        # Sent without waiting, so that the frames to each side pile up while one is written.
        await asyncio.gather(*(
            alice.ws.send(frame("delivery_messages", [dict(guid=g, type=1, status=1,
                                                           subscriber_id=BOB[0],
                                                           text=texts[g])]))
            for g in sent))
        received = []
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 60
        while len(received) < count:
            text = await asyncio.wait_for(bob.ws.recv(), deadline - loop.time())
            name, body = split(text)
            if name == "delivery_messages":
                received += [(m["guid"], m["text"]) for m in body]
        assert [g for g, _ in received] == sent
        assert all(t == texts[g] for g, t in received)
        assert await guids_of(alice, 2, count) == sent  # stored, one notice each
        await alice.close()
        await bob.close()
    run(go())
    assert "slow consumer" not in server.log
    assert "write error" not in server.log
