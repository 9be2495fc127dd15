"""A sender who was away learns through a synchronising history load (load_messages with
from_dt) that his message was delivered meanwhile, against the real server with two WebSocket
clients and history.db read directly."""
import time

from frontend_server import wait_for
from test_messaging import ALICE, BOB, history_rows, server, text  # noqa: F401
from ws_client import log_on, run


def test_a_delivery_while_the_sender_was_away_comes_with_his_next_sync(server):
    async def send_and_leave():
        alice = await log_on(server.port, ALICE)
        await alice.send("delivery_messages", [text("away-1", BOB[0], "see you later")])
        assert (await alice.expect("delivery_messages"))[0]["status"] == 2
        await alice.ws.close()
    run(send_and_leave())
    (sent_at,), = history_rows(server, "select dt from messages where guid = 'away-1'")
    # The delivery must come in a later second than the sending for the sync to tell them apart.
    assert wait_for(lambda: time.time() >= sent_at + 1.1, timeout=5)

    async def bob_receives():
        bob = await log_on(server.port, BOB)
        got = await bob.expect("delivery_messages", lambda b: b and b[0]["guid"] == "away-1")
        assert got[0]["text"] == "see you later"
        await bob.ws.close()
    run(bob_receives())
    assert wait_for(lambda: history_rows(
        server, "select status from messages where guid = 'away-1'") == [(3,)], timeout=10)

    async def alice_syncs():
        alice = await log_on(server.port, ALICE)
        await alice.send("load_messages", dict(from_dt=sent_at))
        return await alice.expect("delivery_messages",
                                  lambda b: any(m["guid"] == "away-1" for m in b))
    synced = run(alice_syncs())
    assert [(m["guid"], m["status"]) for m in synced if m["guid"] == "away-1"] == [("away-1", 3)]
    (dt, changed), = history_rows(server, "select dt, modify_dt from messages where "
                                          "guid = 'away-1'")
    assert dt == sent_at and changed > sent_at
