#!/usr/bin/python3
"""A browser stand-in (python3-aiortc) for the media bridge's tests, trickling ICE like a browser.

  argv[1]: publish-audio | publish-video | subscribe-audio | subscribe-video
Talks to the test over stdin/stdout, one JSON object per line:
  out {"event": "offer", "sdp": ...}              the offer without candidates
  out {"event": "candidate", "candidate", "mid"}  each local candidate, after the offer
  in  {"cmd": "answer", "sdp": ...}
  in  {"cmd": "candidate", "candidate", "mid"}    a candidate of the bridge
  out {"event": "state", "state": ...}
  out {"event": "rtp", "ssrc", "seq", "pt", "ts", "nal"}  RTP that reached the receiver
  out {"event": "pli"}                            a PLI that reached the sender
  out {"event": "frame", "count"}                 decoded frames so far (every 10th)
  in  {"cmd": "pli"}                              the receiver sends a PLI
  in  {"cmd": "quit"}
ICE stays on loopback: aioice's host address lookup is limited to 127.0.0.1.
"""
import asyncio
import json
import sys
import time

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack  # noqa: E402
from aiortc.rtcrtpreceiver import RTCRtpReceiver  # noqa: E402
from aiortc.rtcrtpsender import RTCRtpSender  # noqa: E402
from aiortc.rtp import RtcpPsfbPacket  # noqa: E402
from aiortc.sdp import candidate_from_sdp, candidate_to_sdp  # noqa: E402


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


orig_rtp = RTCRtpReceiver._handle_rtp_packet
orig_sender_rtcp = RTCRtpSender._handle_rtcp_packet


async def rtp_hook(self, packet, arrival_time_ms):
    self._test_last_ssrc = packet.ssrc
    nal = packet.payload[0] & 0x1F if packet.payload else -1
    emit({"event": "rtp", "ssrc": packet.ssrc, "seq": packet.sequence_number,
          "pt": packet.payload_type, "ts": packet.timestamp, "nal": nal,
          "fu": packet.payload[1] if len(packet.payload) > 1 else -1})
    await orig_rtp(self, packet, arrival_time_ms)


async def sender_rtcp_hook(self, packet):
    if isinstance(packet, RtcpPsfbPacket) and packet.fmt == 1:
        emit({"event": "pli", "t": time.monotonic()})
    await orig_sender_rtcp(self, packet)


RTCRtpReceiver._handle_rtp_packet = rtp_hook
RTCRtpSender._handle_rtcp_packet = sender_rtcp_hook


async def consume(track):
    count = 0
    while True:
        try:
            await track.recv()
        except Exception:
            return
        count += 1
        if count % 10 == 0 or count == 1:
            emit({"event": "frame", "count": count})


async def main():
    role = sys.argv[1]
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection()

    @pc.on("connectionstatechange")
    def on_state():
        emit({"event": "state", "state": pc.connectionState})

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(consume(track))

    kind = "audio" if role.endswith("audio") else "video"
    if role.startswith("publish"):
        track = AudioStreamTrack() if kind == "audio" else VideoStreamTrack()
        transceiver = pc.addTransceiver(track, direction="sendonly")
    else:
        transceiver = pc.addTransceiver(kind, direction="recvonly")
    if kind == "video":
        from aiortc.rtcrtpsender import RTCRtpSender as S
        caps = S.getCapabilities("video") if role.startswith("publish") else \
            RTCRtpReceiver.getCapabilities("video")
        transceiver.setCodecPreferences([c for c in caps.codecs if c.mimeType == "video/H264"])
    receiver = transceiver.receiver

    await pc.setLocalDescription(await pc.createOffer())
    sdp = "".join(line + "\r\n" for line in pc.localDescription.sdp.splitlines()
                  if not line.startswith("a=candidate:") and line != "a=end-of-candidates")
    emit({"event": "offer", "sdp": sdp})
    for t in pc.getTransceivers():
        for c in t.sender.transport.transport.iceGatherer.getLocalCandidates():
            emit({"event": "candidate", "candidate": "candidate:" + candidate_to_sdp(c),
                  "mid": t.mid})
        break

    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        cmd = json.loads(line)
        if cmd["cmd"] == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=cmd["sdp"], type="answer"))
        elif cmd["cmd"] == "candidate":
            text = cmd["candidate"]
            if text.startswith("candidate:"):
                text = text[len("candidate:"):]
            c = candidate_from_sdp(text)
            c.sdpMid = cmd.get("mid") or "0"
            await pc.addIceCandidate(c)
        elif cmd["cmd"] == "pli":
            ssrc = getattr(receiver, "_test_last_ssrc", None)
            if ssrc:
                await receiver._send_rtcp_pli(ssrc)
        elif cmd["cmd"] == "quit":
            break
    await pc.close()


asyncio.run(main())
