"""The command WebSocket as the integration tests use it: connecting from a chosen loopback host,
logging on with a password or an access token, sending frames, waiting for the frames a test
expects, and draining what else arrives. A user is a tuple (id, name, login, password, ...)."""
import asyncio
import json
import time

import websockets

from frontend_server import suite_slowdown

# How long a test waits for the server's answer, and for the whole of one test's exchange: the
# plain build's figures stretched for a sanitized server.
ANSWER_WAIT = 15 * suite_slowdown()
RUN_WAIT = 90 * suite_slowdown()


def run(coro, timeout=RUN_WAIT):
    """Runs one test's coroutine to its end, failing it after timeout seconds."""
    return asyncio.run(asyncio.wait_for(coro, timeout))


# --- frames --------------------------------------------------------------------------------------

def frame(name, body):
    """The text of a frame: a JSON object with one member, the command and its body."""
    return json.dumps({name: body})


def split(text):
    """(name, body) of a frame, which must be an object with exactly one member."""
    doc = json.loads(text)
    assert isinstance(doc, dict) and len(doc) == 1, text
    return next(iter(doc.items()))


def name_of(text):
    return split(text)[0]


def body_of(text, name=None):
    """The body of a frame; with name, the member of that name."""
    doc = json.loads(text)
    return doc[name] if name else next(iter(doc.values()))


def connect_request(**fields):
    return frame("connect_request", fields)


# --- one socket ----------------------------------------------------------------------------------

def connect(port, host="127.0.0.1", path="/", **kw):
    """A WebSocket to the server on loopback from host (127.0.0.1, .2 and .3 stand for distinct
    hosts); usable with await or async with. Frames of any size are taken unless max_size says."""
    kw.setdefault("max_size", None)
    return websockets.connect(f"ws://127.0.0.1:{port}{path}", local_addr=(host, 0), **kw)


async def send(ws, name, body):
    await ws.send(frame(name, body))


async def recv_until(ws, name, timeout=ANSWER_WAIT):
    """The text frames up to and including the first one called name (binary frames are
    skipped)."""
    frames = []
    while True:
        text = await asyncio.wait_for(ws.recv(), timeout)
        if not isinstance(text, str):
            continue
        frames.append(text)
        if name_of(text) == name:
            return frames


async def recv_body(ws, name, timeout=ANSWER_WAIT):
    """The body of the first frame called name; the frames before it are dropped."""
    return body_of((await recv_until(ws, name, timeout))[-1])


async def drain(ws, quiet=0.5):
    """Every frame that arrives until none has for quiet seconds."""
    frames = []
    try:
        while True:
            frames.append(await asyncio.wait_for(ws.recv(), quiet))
    except asyncio.TimeoutError:
        pass
    return frames


async def logon(ws, timeout=ANSWER_WAIT, **fields):
    """Sends connect_request with the fields; the frames up to and including the
    connect_response, whatever its result."""
    await ws.send(connect_request(**fields))
    return await recv_until(ws, "connect_response", timeout)


async def logon_answer(port, host="127.0.0.1", timeout=ANSWER_WAIT, **fields):
    """The connect_response body to one connect_request with the fields, on a connection of its
    own that is closed afterwards."""
    async with connect(port, host) as ws:
        return body_of((await logon(ws, timeout, **fields))[-1])


async def password_logon(port, login, password, host="127.0.0.1", max_size=None, **extra):
    """A password logon on a socket of its own: (socket, connect_response body), whatever the
    result."""
    ws = await connect(port, host, max_size=max_size)
    try:
        frames = await logon(ws, login=login, password=password, **extra)
    except BaseException:
        await ws.close()
        raise
    return ws, body_of(frames[-1])


async def logged_on(port, user, host="127.0.0.1", settle=0.0, **extra):
    """(socket, connect_response body) of user's successful password logon; with settle, the
    frames that follow the answer until none has come for settle seconds are read and
    dropped."""
    ws, answer = await password_logon(port, user[2], user[3], host, **extra)
    if answer["result"] != 1:
        await ws.close()
    assert answer["result"] == 1, answer
    if settle:
        await drain(ws, settle)
    return ws, answer


async def settled_logon(port, login, password, quiet=0.5, max_size=None, **extra):
    """A successful password logon and what came with it: (socket, the frames up to and
    including the answer and those that follow it until none has for quiet seconds)."""
    ws = await connect(port, max_size=max_size)
    try:
        frames = await logon(ws, login=login, password=password, **extra)
        assert body_of(frames[-1])["result"] == 1, frames[-1]
        frames += await drain(ws, quiet)
    except BaseException:
        await ws.close()
        raise
    return ws, frames


async def token_logon(port, access_token, host="127.0.0.1", **extra):
    """A logon under an access token (a media channel with channel_type=1): (socket,
    connect_response body), whatever the result."""
    ws = await connect(port, host)
    try:
        frames = await logon(ws, access_token=access_token, **extra)
    except BaseException:
        await ws.close()
        raise
    return ws, body_of(frames[-1])


def tokens(server, login, password, host="127.0.0.1"):
    """(access token, refresh token) of a successful password logon from host, on a connection
    closed at once."""
    async def go():
        ws, answer = await password_logon(server.port, login, password, host)
        await ws.close()
        return answer
    answer = run(go(), 60)
    assert answer["result"] == 1, answer
    if hasattr(server, "secrets"):  # the server's log must never show them
        server.secrets.update((answer["access_token"], answer["refresh_token"]))
    return answer["access_token"], answer["refresh_token"]


def access_token(server, user, host="127.0.0.1"):
    return tokens(server, user[2], user[3], host)[0]


# --- a logged-on client --------------------------------------------------------------------------

class Client:
    """One logged-on command connection that keeps every text frame it received until a test
    expects it. A client in order forgets, with a kept frame it takes, the kept frames that came
    before that one."""

    def __init__(self, ws, answer, frames=(), in_order=False):
        self.ws = ws
        self.answer = answer  # the connect_response body
        self.frames = [split(f) for f in frames]  # (name, body), oldest first
        self.in_order = in_order

    async def send(self, name, body):
        await self.ws.send(frame(name, body))

    def _take(self, name, test):
        for i, (n, body) in enumerate(self.frames):
            if n == name and test(body):
                if self.in_order:
                    del self.frames[:i + 1]
                else:
                    del self.frames[i]
                return True, body
        return False, None

    async def expect(self, name, test=lambda body: True, timeout=ANSWER_WAIT):
        """The body of the first frame of that name whose body passes test, kept or still to
        come; fails when none came within timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            found, body = self._take(name, test)
            if found:
                return body
            left = deadline - time.monotonic()
            assert left > 0, f"no {name} frame; kept: {self.frames}"
            try:
                text = await asyncio.wait_for(self.ws.recv(), left)
            except asyncio.TimeoutError:
                continue
            if not isinstance(text, str):
                continue
            n, body = split(text)
            if n == name and test(body):
                return body
            self.frames.append((n, body))

    async def poll(self, name, timeout):
        """The body of the first frame called name kept or arriving within timeout seconds, or
        None when none does."""
        try:
            return await self.expect(name, timeout=timeout)
        except AssertionError:
            return None

    async def quiet(self, name, wait=1.0):
        """True when no frame called name is kept or arrives within wait seconds."""
        try:
            await self.expect(name, timeout=wait)
            return False
        except AssertionError:
            return True

    async def drain(self, quiet=0.5):
        """Keeps every frame that arrives until none has for quiet seconds; returns them all."""
        for text in await drain(self.ws, quiet):
            if isinstance(text, str):
                self.frames.append(split(text))
        return self.frames

    def names(self):
        return [n for n, _ in self.frames]

    async def close(self):
        await self.ws.close()


async def log_on(port, user, host="127.0.0.1", in_order=False, settle_on=None, settle=0.0,
                 **extra):
    """user logged on with their password from host; fails unless the logon succeeds. Frames
    that came before the answer are dropped; with settle_on, the client has also taken the
    first frame of that name (the logon's last list, say); with settle, it keeps the frames
    that follow the answer until none has come for settle seconds."""
    ws, answer = await password_logon(port, user[2], user[3], host, **extra)
    if answer["result"] != 1:
        await ws.close()
    assert answer["result"] == 1, answer
    client = Client(ws, answer, in_order=in_order)
    if settle_on:
        await client.expect(settle_on)
    if settle:
        await client.drain(settle)
    return client
