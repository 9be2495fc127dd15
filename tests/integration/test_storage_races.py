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
