/*
 * Builds one fixed SDP offer from a table of lines and returns it by value, so a test can edit its
 * copy without affecting another caller.
 */
#pragma once

#include <string>

namespace rtc_test {

// A browser-like offer: bundled audio and video, credentials and fingerprint per section,
// H.264 and VP8, one host candidate. Lines end in CRLF.
inline std::string BrowserOffer() {
    // Order matters: attributes before the first m= line cover the session, later ones the m=
    // section above them. Numbers must agree across lines, as 102 does in the video m= line, its
    // rtpmap, rtcp-fb and fmtp, and the BUNDLE ids 0 and 1 with the two mids. The fingerprint's
    // adjacent literals join into one element; a comma between them would split it into broken SDP
    // lines.
    const char* lines[] = {
        "v=0",
        "o=- 4611731400430051336 2 IN IP4 127.0.0.1",
        "s=-",
        "t=0 0",
        "a=group:BUNDLE 0 1",
        "a=extmap-allow-mixed",
        "a=msid-semantic: WMS stream",
        "m=audio 9 UDP/TLS/RTP/SAVPF 111 0",
        "c=IN IP4 0.0.0.0",
        "a=rtcp:9 IN IP4 0.0.0.0",
        "a=ice-ufrag:AbCd",
        "a=ice-pwd:0123456789abcdefghijklmn",
        "a=ice-options:trickle",
        "a=fingerprint:sha-256 "
        "4f:A1:6B:2C:9E:81:1D:0A:C2:7E:55:13:90:6D:3B:AA:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:"
        "0F:10",
        "a=setup:actpass",
        "a=mid:0",
        "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level",
        "a=sendonly",
        "a=msid:stream audio-track",
        "a=rtcp-mux",
        "a=rtpmap:111 opus/48000/2",
        "a=rtcp-fb:111 transport-cc",
        "a=fmtp:111 minptime=10;useinbandfec=1",
        "a=rtpmap:0 PCMU/8000",
        "a=ssrc:1001 cname:browser",
        "a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0",
        "m=video 9 UDP/TLS/RTP/SAVPF 96 102",
        "c=IN IP4 0.0.0.0",
        "a=ice-ufrag:AbCd",
        "a=ice-pwd:0123456789abcdefghijklmn",
        "a=setup:actpass",
        "a=mid:1",
        "a=sendrecv",
        "a=rtcp-mux",
        "a=rtcp-rsize",
        "a=rtpmap:96 VP8/90000",
        "a=rtpmap:102 H264/90000",
        "a=rtcp-fb:102 nack",
        "a=rtcp-fb:102 nack pli",
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
        "a=ssrc-group:FID 2002 2003",
        "a=ssrc:2002 cname:browser",
        "a=ssrc:2003 cname:browser",
    };
    std::string sdp;
    // The last line gets its CRLF too, so a test can append another attribute directly, and it
    // lands in the video section.
    for (const char* l : lines) sdp += std::string(l) + "\r\n";
    return sdp;
}

}  // namespace rtc_test
