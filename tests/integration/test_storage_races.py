"""Races against the real server: two users storing the same new chosen object id at once (one
of them gets the id, the other is refused, and the object reads back as the winner's bytes), and
readers of an object that its owner rewrites again and again (every answer is one version whole,
as its headers describe it)."""
import http.client
import os
import threading
import time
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


def test_keep_alive_readers_during_rewrites_to_another_size_get_the_version_of_their_tag(server):
    """Versions of 3,000 and 9,000 bytes replace each other while keep-alive readers fetch the
    object: every 200 answer is one version whole, as long as its Content-Length, and the
    version its ETag names (the tag begins with the size in hexadecimal). A reply that announces
    one version and sends another, or fewer bytes than it announced, is a fault."""
    alice = access_token(server, ALICE)
    versions = {3000: b"s" * 3000, 9000: b"L" * 9000}
    path = f"/api/storage/blobs/resized-{os.getpid()}"
    assert curl(server, "PUT", path, alice, versions[3000])[0] == 200
    auth = {"Authorization": f"Bearer {alice}"}
    deadline = time.monotonic() + 10
    stop = threading.Event()
    wrong = []
    reads = []

    def connection():
        return http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)

    def write(first):
        conn = connection()
        sizes = [3000, 9000] if first else [9000, 3000]
        round_ = 0
        while not stop.is_set() and time.monotonic() < deadline:
            conn.request("PUT", path, body=versions[sizes[round_ % 2]], headers=auth)
            reply = conn.getresponse()
            assert reply.status == 200, reply.read()
            reply.read()
            round_ += 1
        conn.close()
        return round_

    def read():
        conn = connection()
        count = 0
        while not stop.is_set() and time.monotonic() < deadline:
            count += 1
            try:
                conn.request("GET", path, headers=auth)
                reply = conn.getresponse()
                body = reply.read()
            except (http.client.HTTPException, OSError) as e:
                wrong.append(("short or broken reply", repr(e)[:80]))
                conn.close()
                conn = connection()
                continue
            if reply.status != 200:
                wrong.append(("status", reply.status, body[:60]))
                continue
            etag = reply.getheader("ETag", "")
            tagged = int(etag.strip('"').split("-")[0] or "0", 16)
            length = int(reply.getheader("Content-Length", "-1"))
            if len(body) != length or versions.get(tagged) != body:
                wrong.append(("body", etag, length, len(body), body[:1]))
            if len(wrong) >= 3:
                stop.set()  # enough to show the fault
        conn.close()
        reads.append(count)

    with ThreadPoolExecutor(max_workers=6) as pool:
        writers = [pool.submit(write, first) for first in (True, False)]
        readers = [pool.submit(read) for _ in range(4)]
        for f in readers + writers:
            f.result()
    assert wrong == [], (sum(reads), wrong)
    assert sum(reads) > 100, reads
