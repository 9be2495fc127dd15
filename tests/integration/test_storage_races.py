"""Two users storing the same new chosen object id at once, against the real server over HTTPS
with concurrent curl clients: one of them gets the id, the other is refused, and the object
reads back as the winner's bytes (never removed by the loser's clean-up, never the loser's)."""
import os
from concurrent.futures import ThreadPoolExecutor

from test_storage import ALICE, BOB, curl, server  # noqa: F401
from ws_client import access_token


def test_one_of_two_writers_of_a_new_id_gets_it_whole(server):
    tokens = {"alice": access_token(server, ALICE), "bob": access_token(server, BOB)}
    bodies = {"alice": b"A" * (8 << 20), "bob": b"B" * (8 << 20)}
    wrong = []
    with ThreadPoolExecutor(max_workers=2) as pool:
        for round_ in range(30):
            path = f"/api/storage/blobs/race-{round_}-{os.getpid()}"
            puts = {who: pool.submit(curl, server, "PUT", path, tokens[who], bodies[who])
                    for who in tokens}
            statuses = {who: f.result()[0] for who, f in puts.items()}
            winners = [who for who, status in statuses.items() if status == 200]
            if sorted(statuses.values()) != [200, 403] or len(winners) != 1:
                wrong.append((path, statuses))
                continue
            status, _, body = curl(server, "GET", path, tokens[winners[0]])
            if status != 200 or body != bodies[winners[0]]:
                wrong.append((path, winners[0], status, body[:8]))
    assert wrong == [], wrong


def test_readers_during_rewrites_get_one_version_whole(server):
    """The owner rewrites an object again and again while others read it: every read is one
    version whole, never a mix or a cut."""
    alice = access_token(server, ALICE)
    versions = [bytes([c]) * (8 << 20) for c in b"AB"]
    path = f"/api/storage/blobs/rewritten-{os.getpid()}"
    assert curl(server, "PUT", path, alice, versions[0])[0] == 200
    done = []
    wrong = []

    def read():
        reads = 0
        while not done or reads < 5:
            status, _, body = curl(server, "GET", path, alice)
            reads += 1
            if status != 200 or body not in versions:
                wrong.append((status, len(body), body[:1], body[-1:]))
        return reads

    with ThreadPoolExecutor(max_workers=3) as pool:
        readers = [pool.submit(read) for _ in range(2)]
        for round_ in range(30):
            status, _, body = curl(server, "PUT", path, alice, versions[(round_ + 1) % 2])
            assert status == 200, body
        done.append(True)
        total = sum(r.result() for r in readers)
    assert wrong == [], (total, wrong[:5])
