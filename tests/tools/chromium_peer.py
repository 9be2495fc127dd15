#!/usr/bin/python3
"""Headless Chromium as a WebRTC peer for the rtc layer's tests (run inside a network namespace
with only lo up). Talks to the test over stdin/stdout, one JSON object per line:
  out {"event": "offer", "sdp": ...}     the page's complete offer (H.264 out, video back in)
  in  {"cmd": "answer", "sdp": ...}
  out {"event": "stats", ...}            every poll: connection state, frames encoded/decoded
  in  {"cmd": "quit"}                    (also on end of input)
The browser and its driver are stopped on every exit path.
"""
import json
import os
import select
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

FLAGS = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--use-fake-ui-for-media-stream", "--use-fake-device-for-media-stream",
         "--allow-loopback-in-peer-connection",
         "--disable-features=WebRtcHideLocalIpsWithMdns"]


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    profile = tempfile.mkdtemp(prefix="mv-rtc-chromium-")
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in FLAGS + ["--user-data-dir=" + profile]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_script_timeout(60)
        page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chromium_peer.html")
        driver.get("file://" + page)
        sdp = driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.peer.offer().then(done, e => done('ERROR ' + e));")
        emit({"event": "offer", "sdp": sdp})
        while True:
            ready, _, _ = select.select([sys.stdin], [], [], 0.25)
            if ready:
                line = sys.stdin.readline()
                if not line:
                    break
                cmd = json.loads(line)
                if cmd["cmd"] == "quit":
                    break
                if cmd["cmd"] == "answer":
                    result = driver.execute_async_script(
                        "const done = arguments[arguments.length - 1];"
                        "window.peer.answer(arguments[0]).then(() => done('ok'),"
                        " e => done('ERROR ' + e));", cmd["sdp"])
                    emit({"event": "answered", "result": result})
            else:
                stats = driver.execute_async_script(
                    "const done = arguments[arguments.length - 1];"
                    "window.peer.pc ? window.peer.stats().then(done, e => done({error: '' + e}))"
                    " : done({});")
                stats["event"] = "stats"
                emit(stats)
    finally:
        driver.quit()


main()
