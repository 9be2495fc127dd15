"""ffmpeg, an independent RTP sender, streams to an RTP socket on loopback.

The socket runs inside tests/tools/rtp_sink, which counts what its raw callbacks receive. An
end-marker packet sent after ffmpeg has finished tells the sink to report: datagrams on one
socket are handled in order, so by then every earlier packet has been counted.
"""
import os
import select
import shutil
import socket
import struct
import subprocess
from pathlib import Path

import pytest

END_MARKER_SSRC = 0xFEEDFACE
TIMEOUT = 60


def sink_binary():
    binary_dir = Path(os.environ.get("MV_BINARY_DIR",
                                     Path(__file__).resolve().parents[2] / "build"))
    path = binary_dir / "tests" / "tools" / "rtp_sink"
    if not path.exists():
        pytest.fail(f"test peer not built: {path}")
    return path


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", *args],
                   check=True, timeout=TIMEOUT)


class Sink:
    def __init__(self, mode):
        self.proc = subprocess.Popen([str(sink_binary()), mode], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self._line().split()[1])

    def _line(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], TIMEOUT)
        assert ready, "rtp_sink did not answer"
        line = self.proc.stdout.readline()
        assert line, "rtp_sink ended early"
        return line

    def counts(self, host):
        """Sends the end marker and returns what was counted before it."""
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        marker = struct.pack(">BBHII", 0x80, 96, 0, 0, END_MARKER_SSRC)
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            s.sendto(marker, (host, self.port))
        fields = dict(item.split("=") for item in self._line().split())
        return {"rtp": int(fields["rtp"]), "rtcp": int(fields["rtcp"]),
                "distinct_seq": int(fields["distinct_seq"]),
                "pt": [int(p) for p in fields["pt"].split(",") if p]}

    def close(self):
        self.proc.stdin.close()
        try:
            assert self.proc.wait(timeout=TIMEOUT) == 0
        finally:
            if self.proc.poll() is None:
                self.proc.kill()


@pytest.fixture
def opus_file(tmp_path):
    if shutil.which("ffmpeg") is None or shutil.which("ffprobe") is None:
        pytest.skip("ffmpeg is not installed")
    path = tmp_path / "tone.ogg"
    ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:a", "libopus",
           "-b:a", "32k", str(path))
    packets = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-count_packets",
         "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", str(path)],
        check=True, capture_output=True, text=True, timeout=TIMEOUT).stdout.strip()
    return path, int(packets)


@pytest.mark.parametrize("mode,host", [("ipv4", "127.0.0.1"), ("ipv6", "::1"),
                                       ("auto", "127.0.0.1")])
def test_every_opus_packet_is_counted(opus_file, mode, host):
    path, packets = opus_file
    assert packets >= 90  # 2 s of 20 ms frames
    sink = Sink(mode)
    try:
        url_host = f"[{host}]" if ":" in host else host
        ffmpeg("-i", str(path), "-c:a", "copy", "-f", "rtp", "-payload_type", "111",
               f"rtp://{url_host}:{sink.port}?rtcpport={sink.port}")
        got = sink.counts(host)
        assert got["rtp"] == packets
        assert got["distinct_seq"] == packets
        assert got["pt"] == [111]
        assert got["rtcp"] >= 1  # ffmpeg's sender reports reach the RTCP callback
    finally:
        sink.close()


def test_payload_type_0_is_not_rtp(opus_file):
    sink = Sink("ipv4")
    try:
        ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ar", "8000", "-ac", "1",
               "-c:a", "pcm_mulaw", "-f", "rtp",
               f"rtp://127.0.0.1:{sink.port}?rtcpport={sink.port}")
        got = sink.counts("127.0.0.1")
        assert got["rtp"] == 0
        assert got["rtcp"] >= 1  # the stream did reach the socket
    finally:
        sink.close()
