"""Password logons under pressure, against the real server: concurrent guesses from one address
get no more checks than the ban allows, and a flood of wrong passwords from many addresses
leaves the server's other traffic answering promptly."""
import asyncio
import http.client
import multiprocessing
import socket
import sqlite3
import statistics
import time

import websockets

from frontend_server import cpu_factor, wait_for
# The server fixture: Alice and Bob on a fresh data folder.
from test_logon_ws import ALICE_LOGON, server  # noqa: F401
from ws_client import body_of, connect, connect_request, logon_answer, recv_until, run

SUCCESS, CREDENTIALS_ERROR, SERVER_ERROR, BANNED = 1, 2, 6, 7
BAN_LIMIT = 5  # failures of one address within the window that ban it

FLOOD_ADDRESSES = [f"127.0.{1 + i // 250}.{1 + i % 250}" for i in range(1000)]
FLOOD_ATTEMPTS_PER_ADDRESS = 2  # under the ban limit: no address of the flood is banned
FLOOD_CONCURRENCY = 64          # guesses under way at once
FLOOD_TIME_LIMIT = 180          # seconds for the whole flood
PAGE = b"<!doctype html><title>ping</title>"
PROBE_PAUSE = 0.005             # between two fetches of the page
PROBE_MAX_FETCHES = 20000
PROBE_P99_LIMIT = 0.050         # seconds


async def first_logon(port):
    """Alice's first logon replaces her clear-text password with an argon2id hash: from then
    on each check takes milliseconds, as it does on a real server."""
    assert (await logon_answer(port, **ALICE_LOGON))["result"] == SUCCESS


def test_concurrent_guesses_from_one_address_get_at_most_the_ban_limit_checked(server):
    async def go():
        await first_logon(server.port)
        guessers = [await connect(server.port) for _ in range(8)]
        try:
            await asyncio.gather(*(ws.send(connect_request(login="alice", password=f"guess-{i}"))
                                   for i, ws in enumerate(guessers)))
            answers = await asyncio.gather(*(recv_until(ws, "connect_response")
                                             for ws in guessers))
        finally:
            await asyncio.gather(*(ws.close() for ws in guessers))
        after = (await logon_answer(server.port, **ALICE_LOGON))["result"]
        return sorted(body_of(frames[-1])["result"] for frames in answers), after

    results, after = run(go())
    # Never more checks than the ban allows; the others are turned away unchecked.
    assert results.count(CREDENTIALS_ERROR) <= BAN_LIMIT, results
    assert results == [CREDENTIALS_ERROR] * BAN_LIMIT + [BANNED] * (8 - BAN_LIMIT), results
    assert after == BANNED  # even the right password
    assert wait_for(lambda: "Fail2Ban::Banned: 127.0.0.1, interface: ClientApplication"
                    in server.log), server.log
    with sqlite3.connect(server.data / "security.db") as db:
        rows = db.execute("select address, interface_type, status from bans").fetchall()
    db.close()
    assert rows == [("127.0.0.1", 1, 1)], rows


def probe(port, go, stop, out):
    """In a process of its own, so that the flood's client does not delay it: fetches the page
    over one keep-alive connection from go until stop, and sends back each fetch's time."""
    try:
        go.wait(FLOOD_TIME_LIMIT)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        times = []
        deadline = time.monotonic() + FLOOD_TIME_LIMIT
        while (not stop.is_set() and len(times) < PROBE_MAX_FETCHES
               and time.monotonic() < deadline):
            started = time.perf_counter()
            conn.request("GET", "/assets/ping.html")
            reply = conn.getresponse()
            body = reply.read()
            times.append(time.perf_counter() - started)
            if reply.status != 200 or body != PAGE:
                out.send(f"unexpected reply {reply.status}: {body[:80]!r}")
                return
            time.sleep(PROBE_PAUSE)  # pacing of the probe, not a wait for the server
        conn.close()
        out.send(times)
    except Exception as e:  # reported to the test, which fails on it
        out.send(f"probe failed: {e!r}")


async def logon_from(port, address, password, wait=30):
    """One password logon of Alice from a client socket bound to the given loopback address,
    waiting up to `wait` seconds for the connection and for the answer."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.bind((address, 0))
        sock.setblocking(False)
        await asyncio.get_running_loop().sock_connect(sock, ("127.0.0.1", port))
    except BaseException:
        sock.close()
        raise
    async with websockets.connect(f"ws://127.0.0.1:{port}/", sock=sock, open_timeout=wait,
                                  close_timeout=5) as ws:
        await ws.send(connect_request(login="alice", password=password))
        return body_of((await recv_until(ws, "connect_response", timeout=wait))[-1])["result"]


async def flood(port, wait):
    gate = asyncio.Semaphore(FLOOD_CONCURRENCY)

    async def one(address, attempt):
        async with gate:
            return await logon_from(port, address, f"wrong-{attempt}", wait)

    return await asyncio.gather(*(one(address, attempt)
                                  for attempt in range(FLOOD_ATTEMPTS_PER_ADDRESS)
                                  for address in FLOOD_ADDRESSES))


def test_flood_of_wrong_passwords_leaves_static_pages_prompt(server):
    (server.www / "content" / "assets").mkdir()
    (server.www / "content" / "assets" / "ping.html").write_bytes(PAGE)
    asyncio.run(asyncio.wait_for(first_logon(server.port), 60))

    # A sanitizer's runtime makes the same work several times slower: both bounds scale with it.
    factor = cpu_factor(server.proc.pid)
    ctx = multiprocessing.get_context("fork")
    go, stop = ctx.Event(), ctx.Event()
    receiver, sender = ctx.Pipe(duplex=False)
    prober = ctx.Process(target=probe, args=(server.port, go, stop, sender), daemon=True)
    prober.start()
    try:
        go.set()
        started = time.monotonic()
        results = asyncio.run(asyncio.wait_for(flood(server.port, 30 * factor),
                                                FLOOD_TIME_LIMIT * factor))
        flood_seconds = time.monotonic() - started
        stop.set()
        assert receiver.poll(60), "the probe sent nothing"
        times = receiver.recv()
        prober.join(10)
    finally:
        stop.set()
        if prober.is_alive():
            prober.terminate()
            prober.join(5)

    assert isinstance(times, list), times
    assert len(results) == len(FLOOD_ADDRESSES) * FLOOD_ATTEMPTS_PER_ADDRESS
    # Checked and failed, or refused at once while the check queue was full; no address was
    # banned, and none got in.
    assert set(results) <= {CREDENTIALS_ERROR, SERVER_ERROR}, sorted(set(results))
    assert results.count(CREDENTIALS_ERROR) > 0
    assert len(times) >= 100, (len(times), flood_seconds)
    p99 = statistics.quantiles(times, n=100)[98]
    summary = (f"{len(results)} guesses in {flood_seconds:.1f} s "
               f"({results.count(SERVER_ERROR)} refused as the queue was full); "
               f"{len(times)} fetches, median {statistics.median(times) * 1000:.1f} ms, "
               f"p99 {p99 * 1000:.1f} ms, max {max(times) * 1000:.1f} ms")
    print(summary)
    assert p99 < PROBE_P99_LIMIT * factor, summary
    assert "Fail2Ban::Banned" not in server.log
    # The right password still gets in, from an address of the flood.
    assert asyncio.run(asyncio.wait_for(
        logon_from(server.port, FLOOD_ADDRESSES[-1], "wonderland", 30 * factor),
        60 * factor)) == SUCCESS
