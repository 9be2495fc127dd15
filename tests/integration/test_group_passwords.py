"""Group passwords against the real server. A join by tag is a guess at a secret: wrong group
passwords count toward the address's ban as wrong logon passwords do (five from one address ban
it, the right password and the next logon from there included), each user gets only a few
wrong ones in the ban window whichever addresses they come from, and a flood of joins from one
session neither takes the password checks that other addresses' logons need nor floods the log.
Hosts are told apart by their loopback source address (127.0.0.1, .2 and .3)."""
import asyncio
from datetime import datetime

import pytest

from frontend_server import wait_for
from ws_client import frame, log_on, password_logon, run

SUCCESS, DENIED, WRONG_PASSWORD = 1, 4, 5          # group_update_response results
LOGON_SUCCESS, LOGON_SERVER_ERROR, LOGON_BANNED = 1, 6, 7
FAILURES_TO_BAN = 5
JOIN = 4
CLUB = (50, "club", "club-secret")  # id, tag, password (stored in the clear until first used)
# id, name, login, password, number
MALLORY = (5001, "Mallory", "mallory", "mallory-pw", 1)
DORA = (5002, "Dora", "dora", "dora-pw", 2)
BYSTANDERS = [(5010 + i, f"User {i}", f"user{i}", f"user{i}-pw", 10 + i) for i in range(10)]
FLOOD_SECONDS = 4.0
# One address's refusal lines: a few per window, however long the server takes over the flood
# (a sanitizer's runtime spreads the same refusals over more windows).
LOG_WINDOW_SECONDS, LOG_LINES_PER_WINDOW = 10.0, 10


def most_lines_in_a_window(lines):
    """The most lines in one window, the windows begun as the server begins them: at the first
    line after the last window ended. A little of the window is left out of each, for the time
    between the server allowing a line and stamping it."""
    stamps = [datetime.strptime(line[1:24], "%Y-%m-%d %H:%M:%S.%f").timestamp() for line in lines]
    most, start, count = 0, None, 0
    for stamp in sorted(stamps):
        if start is None or stamp - start >= LOG_WINDOW_SECONDS - 0.5:
            start, count = stamp, 0
        count += 1
        most = max(most, count)
    return most


def seed(db):
    db.execute("insert into groups (id, parent_id, tag, name, password, grants) "
               "values (?, 1, ?, 'Club', ?, 0)", (CLUB[0], CLUB[1], CLUB[2]))


def join(tag, password):
    return frame("group_update_request",
                 {"action": JOIN, "group": {"id": 0, "tag": tag, "password": password}})


async def answers(client, count, timeout=30):
    """The results of the next count group_update_response frames, in order."""
    return [(await client.expect("group_update_response", timeout=timeout))["result"]
            for _ in range(count)]


async def join_result(client, password, tag=CLUB[1]):
    await client.ws.send(join(tag, password))
    return (await answers(client, 1))[0]


async def logon_result(port, user, host):
    ws, answer = await password_logon(port, user[2], user[3], host)
    await ws.close()
    return answer["result"]


async def hash_the_club_password(port):
    """Dora's join stores the club's password as an argon2id hash (it was seeded in the clear),
    so that every later check costs what it costs on a real server."""
    dora = await log_on(port, DORA, "127.0.0.3")
    try:
        assert await join_result(dora, CLUB[2]) == SUCCESS
    finally:
        await dora.close()


@pytest.fixture
def server(seeded_server):
    return seeded_server(users=[MALLORY, DORA] + BYSTANDERS, seed=seed)


def test_wrong_group_passwords_ban_the_address(server):
    async def go():
        await hash_the_club_password(server.port)
        mallory = await log_on(server.port, MALLORY, "127.0.0.1")
        try:
            # Pipelined guesses: no more get checked than the ban allows, the rest are refused
            # unchecked.
            for i in range(50):
                await mallory.ws.send(join(CLUB[1], f"guess-{i}"))
            guesses = await answers(mallory, 50)
            right = await join_result(mallory, CLUB[2])
        finally:
            await mallory.close()
        again = await logon_result(server.port, MALLORY, "127.0.0.1")
        elsewhere = await logon_result(server.port, MALLORY, "127.0.0.2")
        return guesses, right, again, elsewhere

    guesses, right, again, elsewhere = run(go())
    assert guesses.count(WRONG_PASSWORD) == FAILURES_TO_BAN, guesses
    assert guesses.count(DENIED) == 50 - FAILURES_TO_BAN, guesses
    assert right == DENIED          # even the right group password, from the banned address
    assert again == LOGON_BANNED    # and the user's own right password
    assert elsewhere == LOGON_SUCCESS
    assert wait_for(lambda: "Fail2Ban::Banned: 127.0.0.1, interface: ClientApplication"
                    in server.log), server.log[-4000:]


@pytest.mark.parametrize("per_user", [None, 2], ids=["default", "setting"])
def test_wrong_group_passwords_are_bounded_per_user(seeded_server, per_user):
    """Two guesses from each of three addresses: none of them reaches the address's ban, but
    the user's own bound stops the guessing, the right password included; another user on one
    of those addresses still joins."""
    env = {} if per_user is None else {"MV_GROUP_PASSWORD_FAILURES_PER_USER": str(per_user)}
    server = seeded_server(users=[MALLORY, DORA] + BYSTANDERS, seed=seed, env=env)
    limit = per_user or FAILURES_TO_BAN

    async def go():
        await hash_the_club_password(server.port)
        hosts = ["127.0.0.1", "127.0.0.2", "127.0.0.3"]
        sessions = [await log_on(server.port, MALLORY, h) for h in hosts]
        try:
            results = []
            for n in range(6):
                results.append(await join_result(sessions[n % 3], f"guess-{n}"))
            right = await join_result(sessions[0], CLUB[2])
        finally:
            for s in sessions:
                await s.close()
        other = await log_on(server.port, BYSTANDERS[0], "127.0.0.1")
        try:
            other_result = await join_result(other, CLUB[2])
        finally:
            await other.close()
        return results, right, other_result

    results, right, other_result = run(go())
    assert results == [WRONG_PASSWORD] * limit + [DENIED] * (6 - limit), results
    assert right == DENIED
    assert other_result == SUCCESS
    assert "Fail2Ban::Banned" not in server.log


def test_a_flood_of_group_joins_refuses_no_logon_and_logs_little(server):
    """One session pipelines joins for a few seconds while other users log on from two other
    addresses, two at a time: every logon gets in, and the refused joins write a few lines,
    not one each."""
    async def go():
        await hash_the_club_password(server.port)
        for user in BYSTANDERS:  # their first logon hashes their stored passwords
            assert await logon_result(server.port, user, "127.0.0.2") == LOGON_SUCCESS
        mallory = await log_on(server.port, MALLORY, "127.0.0.1")
        stop = asyncio.Event()
        sent = 0

        async def flood():
            nonlocal sent
            while not stop.is_set():
                for _ in range(200):
                    await mallory.ws.send(join(CLUB[1], f"guess-{sent}"))
                    sent += 1
                await asyncio.sleep(0)

        async def read_answers():
            # Keeps the server's writes to Mallory flowing; what they say is not the point.
            try:
                while True:
                    await mallory.ws.recv()
            except Exception:  # the socket closes at the end
                pass

        flooding = asyncio.ensure_future(flood())
        reading = asyncio.ensure_future(read_answers())
        await asyncio.sleep(0.5)
        results = []
        loop = asyncio.get_running_loop()
        started = loop.time()
        pairs = list(zip(BYSTANDERS[0::2], BYSTANDERS[1::2]))
        while loop.time() - started < FLOOD_SECONDS or not results:
            for a, b in pairs:
                results += await asyncio.gather(logon_result(server.port, a, "127.0.0.2"),
                                                logon_result(server.port, b, "127.0.0.3"))
        stop.set()
        await flooding
        await mallory.close()
        await reading
        return results, sent

    results, sent = run(go(), 120)
    assert sent > 1000, sent
    refused = [r for r in results if r != LOGON_SUCCESS]
    assert not refused, f"{len(refused)} of {len(results)} logons refused: {refused}"
    refusal_lines = [line for line in server.log.splitlines() if "join refused" in line]
    assert refusal_lines, "the refusals were not logged at all"
    assert most_lines_in_a_window(refusal_lines) <= LOG_LINES_PER_WINDOW, (
        len(refusal_lines), refusal_lines[:12])
