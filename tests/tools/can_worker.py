"""A fake worker node for the "/can" link of a server on loopback (python3-websockets).

It runs its own asyncio loop on a thread, so that synchronous tests can drive it beside curl:
it connects (with the service token in the upgrade or in its hello), says hello, keeps every
frame it receives, and, when asked, answers each "job" with a "job_ack" and a final "job_event".

    w = CanWorker(port, token, "rec-1", "recorder", complete="completed").start()
    ... w.wait_for(lambda f: f["type"] == "job") ...
    w.stop()
"""
import asyncio
import json
import threading
import time

import websockets


class CanWorker:
    def __init__(self, port, token, node_id, role, capabilities=(), complete=None,
                 bearer=True, hello=True, host="127.0.0.1", on_job=None):
        self.url = f"ws://{host}:{port}/can"
        self.token = token
        self.node_id = node_id
        self.role = role
        self.capabilities = list(capabilities)
        self.complete = complete  # status reported for each job; None leaves jobs alone
        self.bearer = bearer      # token in the upgrade request, else in the hello
        self.hello = hello
        self.on_job = on_job      # frame -> messages to send back (overrides `complete`)
        self.frames = []
        self.closed = threading.Event()
        self.completed = 0
        self._lock = threading.Lock()
        self._ready = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._ws = None
        self._thread = threading.Thread(target=self._loop.run_forever, daemon=True)

    # ---- control from the test's thread ----

    def start(self, timeout=15):
        self._thread.start()
        asyncio.run_coroutine_threadsafe(self._run(), self._loop)
        if not self._ready.wait(timeout):
            raise TimeoutError("worker link did not open")
        if self.hello:
            self.wait_for(lambda f: f["type"] in ("hello_ok", "error"), timeout)
        return self

    def send(self, message, timeout=10):
        text = message if isinstance(message, str) else json.dumps(message)
        asyncio.run_coroutine_threadsafe(self._ws.send(text), self._loop).result(timeout)

    def report(self, job_id, status, type_="job_event", **extra):
        self.send({"type": type_, "job_id": job_id, "status": status, **extra})

    def received(self, kind=None):
        with self._lock:
            return [f for f in self.frames if kind is None or f.get("type") == kind]

    def wait_for(self, predicate, timeout=15):
        """The first frame received that satisfies the predicate; None when none came in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                for f in self.frames:
                    if predicate(f):
                        return f
            if self.closed.is_set() and not any(predicate(f) for f in self.received()):
                return None
            time.sleep(0.01)
        return None

    def stop(self, timeout=10):
        async def close():
            if self._ws is not None:
                await self._ws.close()
        if self._thread.is_alive():
            try:
                asyncio.run_coroutine_threadsafe(close(), self._loop).result(timeout)
            except Exception:  # already closed by the server
                pass
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout)

    # ---- the link, on the worker's own loop ----

    async def _run(self):
        headers = {"Authorization": f"Bearer {self.token}"} if self.bearer else {}
        try:
            self._ws = await websockets.connect(self.url, extra_headers=headers, open_timeout=10)
        except Exception:
            self.closed.set()
            self._ready.set()
            return
        self._ready.set()
        if self.hello:
            hello = {"type": "hello", "node_id": self.node_id, "role": self.role,
                     "version": "fake-1", "capabilities": self.capabilities}
            if not self.bearer:
                hello["token"] = self.token
            await self._ws.send(json.dumps(hello))
        try:
            async for text in self._ws:
                frame = json.loads(text)
                with self._lock:
                    self.frames.append(frame)
                if frame.get("type") == "job" and self.on_job:
                    for reply in self.on_job(frame) or ():
                        await self._ws.send(json.dumps(reply))
                elif frame.get("type") == "job" and self.complete:
                    job_id = frame["job_id"]
                    await self._ws.send(json.dumps({"type": "job_ack", "job_id": job_id}))
                    await self._ws.send(json.dumps({"type": "job_event", "job_id": job_id,
                                                    "status": self.complete}))
                    self.completed += 1
        except websockets.ConnectionClosed:
            pass
        finally:
            self.closed.set()
