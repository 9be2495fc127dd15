#!/usr/bin/python3
"""K WebRTC viewers (python3-aiortc) of the bridge fan-out server, in one process.

usage: bridge_viewers.py K [audio|video]

Each viewer offers one receive-only transceiver and trickles its candidates, as a browser does;
the driver carries the signalling to the server. One JSON object per line:
  out {"event": "offer", "vid": i, "sdp": ...}          the offer without candidates
  out {"event": "candidate", "vid": i, "candidate", "mid"}
  in  {"cmd": "answer", "vid": i, "sdp": ...}
  in  {"cmd": "candidate", "vid": i, "candidate", "mid"}
  out {"event": "ready", "k": K}                          every viewer connected
  on SIGUSR1: out {"event": "counts", "pkts": total, "per": [...]}
Received RTP is counted after SRTP decryption and then dropped (no depacketizing, no jitter
buffer, no decoding), so the viewers stay cheap. ICE stays on loopback (aioice host addresses
limited to 127.0.0.1). Exits on SIGTERM/SIGINT or at the end of input.
"""
import asyncio
import json
import os
import signal
import socket
import sys
import time

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=False: ["127.0.0.1"]

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc import rtcrtpreceiver  # noqa: E402
from aiortc.sdp import candidate_from_sdp, candidate_to_sdp  # noqa: E402

COUNTS = {}  # id(receiver) -> [packets, payload bytes]
CONNECT_TIMEOUT = 30


async def _count_only(self, packet, arrival_time_ms):
    c = COUNTS.get(id(self))
    if c is None:
        c = COUNTS[id(self)] = [0, 0]
    c[0] += 1
    c[1] += len(packet.payload)


rtcrtpreceiver.RTCRtpReceiver._handle_rtp_packet = _count_only


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def one_viewer(vid, kind, inbox, pcs):
    pc = RTCPeerConnection()
    pcs.append(pc)
    connected = asyncio.Event()

    @pc.on("connectionstatechange")
    def _on_state():
        if pc.connectionState == "connected":
            connected.set()

    pc.addTransceiver(kind, direction="recvonly")
    await pc.setLocalDescription(await pc.createOffer())
    sdp = "".join(line + "\r\n" for line in pc.localDescription.sdp.splitlines()
                  if not line.startswith("a=candidate:") and line != "a=end-of-candidates")
    emit({"event": "offer", "vid": vid, "sdp": sdp})
    for t in pc.getTransceivers():
        for c in t.receiver.transport.transport.iceGatherer.getLocalCandidates():
            emit({"event": "candidate", "vid": vid, "candidate": "candidate:" + candidate_to_sdp(c),
                  "mid": t.mid})
        break

    async def signalling():
        while True:
            cmd = await inbox.get()
            if cmd["cmd"] == "answer":
                await pc.setRemoteDescription(RTCSessionDescription(sdp=cmd["sdp"], type="answer"))
            elif cmd["cmd"] == "candidate":
                text = cmd["candidate"]
                if text.startswith("candidate:"):
                    text = text[len("candidate:"):]
                c = candidate_from_sdp(text)
                c.sdpMid = cmd.get("mid") or "0"
                await pc.addIceCandidate(c)

    task = asyncio.ensure_future(signalling())
    await asyncio.wait_for(connected.wait(), CONNECT_TIMEOUT)
    # 4 MB receive buffers, as the reference viewers use, so bursts are not dropped by the
    # kernel before this process reads them.
    for t in pc.getTransceivers():
        conn = t.receiver.transport.transport._connection
        for proto in conn._protocols:
            sock = proto.transport.get_extra_info("socket")
            if sock is not None:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    return task


async def main():
    k = int(sys.argv[1])
    kind = sys.argv[2] if len(sys.argv) > 2 else "audio"
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    inboxes = [asyncio.Queue() for _ in range(k)]
    pcs, tasks = [], []

    def snap():
        per = [c[0] for c in COUNTS.values()]
        emit({"event": "counts", "t": time.monotonic(), "pkts": sum(per), "per": per})

    loop.add_signal_handler(signal.SIGUSR1, snap)
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)

    async def read_input():
        while True:
            line = await loop.run_in_executor(None, sys.stdin.readline)
            if not line:
                stop.set()
                return
            cmd = json.loads(line)
            vid = cmd.get("vid")
            if isinstance(vid, int) and 0 <= vid < k:
                inboxes[vid].put_nowait(cmd)

    reader = asyncio.ensure_future(read_input())
    for vid in range(k):
        tasks.append(await one_viewer(vid, kind, inboxes[vid], pcs))
    emit({"event": "ready", "k": k})
    await stop.wait()
    for t in tasks + [reader]:
        t.cancel()
    for pc in pcs:
        await pc.close()
    # The stdin reader thread may still block in readline: leave without waiting for it.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    asyncio.run(main())
