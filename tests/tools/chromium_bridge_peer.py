#!/usr/bin/python3
"""Headless Chromium as the browser of the media bridge's tests (run inside a network namespace
with only lo up). One page, peer connections by role ("publish", "subscribe"). Talks to the test
over stdin/stdout, one JSON object per line:
  in  {"cmd": "offer", "role"}                   the page creates that peer connection
  out {"event": "offer", "role", "sdp"}          its offer, without candidates
  out {"event": "candidate", "role", "candidate", "mid"}   each candidate as the page gathers it
  in  {"cmd": "answer", "role", "sdp"} / {"cmd": "candidate", "role", "candidate", "mid"}
  in  {"cmd": "close", "role"}                   the page closes that peer connection
  out {"event": "stats", "role", ...}            every poll, for every open role
  in  {"cmd": "quit"}                            (also on end of input)
The browser and its driver are stopped on every exit path.
"""
import json
import os
import select
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

FLAGS = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
         "--allow-loopback-in-peer-connection",
         "--disable-features=WebRtcHideLocalIpsWithMdns"]
ASYNC = "const done = arguments[arguments.length - 1];"


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Lines:
    """Whole lines read straight from a file descriptor. select() sees only what the kernel still
    holds: read through sys.stdin's buffer, lines written together would wait there unseen until
    more input came."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = b""
        self.ended = False

    def next(self, timeout):
        """The next line; None when none came within the timeout; "" at the end of input."""
        while b"\n" not in self.buffer and not self.ended:
            ready, _, _ = select.select([self.fd], [], [], timeout)
            if not ready:
                return None
            chunk = os.read(self.fd, 1 << 16)
            self.ended = not chunk
            self.buffer += chunk
        line, newline, self.buffer = self.buffer.partition(b"\n")
        return (line + newline).decode()


def main():
    profile = tempfile.mkdtemp(prefix="mv-bridge-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in FLAGS + ["--user-data-dir=" + profile]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    roles = []
    commands = Lines(sys.stdin.fileno())
    try:
        driver.set_script_timeout(60)
        page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chromium_bridge_peer.html")
        driver.get("file://" + page)
        emit({"event": "ready"})
        while True:
            for c in driver.execute_script("return window.bridgePeer.take();"):
                emit(dict(c, event="candidate"))
            line = commands.next(0.2)
            if line is not None:
                if not line:
                    break
                cmd = json.loads(line)
                if cmd["cmd"] == "quit":
                    break
                role = cmd.get("role")
                if cmd["cmd"] == "offer":
                    sdp = driver.execute_async_script(
                        ASYNC + "window.bridgePeer.offer(arguments[0]).then(done,"
                        " e => done('ERROR ' + e));", role)
                    roles.append(role)
                    emit({"event": "offer", "role": role, "sdp": sdp})
                elif cmd["cmd"] == "answer":
                    driver.execute_async_script(
                        ASYNC + "window.bridgePeer.answer(arguments[0], arguments[1])"
                        ".then(() => done('ok'), e => done('ERROR ' + e));", role, cmd["sdp"])
                elif cmd["cmd"] == "candidate":
                    driver.execute_async_script(
                        ASYNC + "window.bridgePeer.candidate(arguments[0], arguments[1], "
                        "arguments[2]).then(() => done('ok'), e => done('ERROR ' + e));",
                        role, cmd["candidate"], cmd["mid"])
                elif cmd["cmd"] == "close":
                    driver.execute_script("window.bridgePeer.close(arguments[0]);", role)
                    roles.remove(role)
            else:
                for role in roles:
                    stats = driver.execute_async_script(
                        ASYNC + "window.bridgePeer.stats(arguments[0]).then(done,"
                        " e => done({error: '' + e}));", role)
                    stats["event"] = "stats"
                    emit(stats)
    finally:
        driver.quit()


main()
