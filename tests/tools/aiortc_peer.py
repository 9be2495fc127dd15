#!/usr/bin/python3
"""An independent WebRTC peer (python3-aiortc) for the rtc layer's tests.

It offers one audio and one video track (aiortc's test sources), both sendrecv, and talks to the
test over stdin/stdout, one JSON object per line:
  out {"event": "offer", "sdp": ...}             the complete offer (candidates included)
  in  {"cmd": "answer", "sdp": ...}              the layer's answer
  out {"event": "state", "state": ...}           connection state changes
  out {"event": "rtp", "ssrc", "seq", "pt", "payload"}  RTP that reached aiortc's receivers
  out {"event": "pli", "media_ssrc"}             a PLI that reached aiortc's senders
  out {"event": "sr", "ssrc", "packets"}         a sender report that reached a receiver
  in  {"cmd": "nack", "ssrc", "seqs"}            aiortc's video receiver sends a generic NACK
  in  {"cmd": "pli", "ssrc"}                     aiortc's video receiver sends a PLI
  in  {"cmd": "quit"}
ICE stays on loopback: aioice's host address lookup is limited to 127.0.0.1.
"""
import asyncio
import json
import sys

import aioice.ice

aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack  # noqa: E402
from aiortc.rtcrtpreceiver import RTCRtpReceiver  # noqa: E402
from aiortc.rtcrtpsender import RTCRtpSender  # noqa: E402
from aiortc.rtp import RtcpPsfbPacket, RtcpSrPacket  # noqa: E402


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def rtp_hook(self, packet, arrival_time_ms):
    # Only observed: the layer's test payloads are not meant to be decoded.
    emit({"event": "rtp", "ssrc": packet.ssrc, "seq": packet.sequence_number,
          "pt": packet.payload_type, "payload": packet.payload[:16].hex()})


orig_receiver_rtcp = RTCRtpReceiver._handle_rtcp_packet
orig_sender_rtcp = RTCRtpSender._handle_rtcp_packet


async def receiver_rtcp_hook(self, packet):
    if isinstance(packet, RtcpSrPacket):
        emit({"event": "sr", "ssrc": packet.ssrc, "packets": packet.sender_info.packet_count})
    await orig_receiver_rtcp(self, packet)


async def sender_rtcp_hook(self, packet):
    if isinstance(packet, RtcpPsfbPacket) and packet.fmt == 1:
        emit({"event": "pli", "media_ssrc": packet.media_ssrc})
    await orig_sender_rtcp(self, packet)


RTCRtpReceiver._handle_rtp_packet = rtp_hook
RTCRtpReceiver._handle_rtcp_packet = receiver_rtcp_hook
RTCRtpSender._handle_rtcp_packet = sender_rtcp_hook


async def main():
    loop = asyncio.get_running_loop()
    pc = RTCPeerConnection()

    @pc.on("connectionstatechange")
    def on_state():
        emit({"event": "state", "state": pc.connectionState})

    pc.addTrack(AudioStreamTrack())
    video = pc.addTransceiver(VideoStreamTrack(), direction="sendrecv")
    await pc.setLocalDescription(await pc.createOffer())
    emit({"event": "offer", "sdp": pc.localDescription.sdp})

    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        cmd = json.loads(line)
        if cmd["cmd"] == "answer":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=cmd["sdp"], type="answer"))
        elif cmd["cmd"] == "nack":
            await video.receiver._send_rtcp_nack(cmd["ssrc"], cmd["seqs"])
        elif cmd["cmd"] == "pli":
            await video.receiver._send_rtcp_pli(cmd["ssrc"])
        elif cmd["cmd"] == "quit":
            break
    await pc.close()


asyncio.run(main())
