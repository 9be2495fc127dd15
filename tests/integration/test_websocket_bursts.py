"""Bursts of outgoing frames against the real server, plain and TLS: a reader that a burst of
chat messages is sent to gets every one of them once, whole and in order, and so does the
sender, who gets a notice for each; bursts large enough to leave in several socket writes
included."""
import asyncio
import socket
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


async def open_client(server, user, tls, slow=False):
    """A logged-on client; a slow one takes in little at a time (a small socket buffer, one
    frame held by the library before it stops reading), so that frames sent to it pile up in
    the server's queue while it does not read."""
    kw = dict(max_size=None)
    if slow:
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(("127.0.0.1", server.port))
        kw.update(sock=sock, max_queue=1, read_limit=4096)
    if tls:
        ctx = ssl.create_default_context(cafile=server.root_ca)
        ctx.check_hostname = False
        if slow:
            kw["server_hostname"] = "127.0.0.1"
        ws = await websockets.connect(f"wss://127.0.0.1:{server.port}/", ssl=ctx, **kw)
    else:
        ws = await websockets.connect(f"ws://127.0.0.1:{server.port}/", **kw)
    answer = body_of((await logon(ws, login=user[2], password=user[3]))[-1])
    assert answer["result"] == 1, answer
    return Client(ws, answer)


async def first_notices(client, count, timeout=60):
    """The guids of the chat notices that come, each at its first notice, until count guids
    came; with every (guid, status) seen."""
    guids = []
    seen = []
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while len(guids) < count:
        try:
            text = await asyncio.wait_for(client.ws.recv(), deadline - loop.time())
        except asyncio.TimeoutError:
            break
        if not isinstance(text, str):
            continue
        name, body = split(text)
        if name != "delivery_messages":
            continue
        for m in body:
            seen.append((m["guid"], m["status"]))
            if m["guid"] not in guids:
                guids.append(m["guid"])
    return guids, seen


# (messages in the burst, characters of each message's text, whether the reader waits until the
# whole burst was sent before it reads): small and larger frames read as they come, and a burst
# larger than the loopback socket's buffers that piles up in the server's queue while the reader
# waits, and then leaves in batches of several messages, each message in fragments.
BURSTS = [(200, 16, False), (200, 4000, False), (200, 16000, True)]


@pytest.mark.parametrize("tls", [False, True])
@pytest.mark.parametrize("count,size,paused", BURSTS)
def test_burst_reaches_its_reader_whole_and_in_order(server, tls, count, size, paused):
    async def go():
        alice = await open_client(server, ALICE, tls)
        bob = await open_client(server, BOB, tls, slow=paused)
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
        if paused:
            # Every message is stored, and queued to the reader, before it reads.
            guids, seen = await first_notices(alice, count)
            assert guids == sent, seen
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
        if not paused:
            guids, seen = await first_notices(alice, count)
            assert guids == sent, seen
        await alice.close()
        await bob.close()
    run(go())
    assert "slow consumer" not in server.log
    assert "write error" not in server.log
