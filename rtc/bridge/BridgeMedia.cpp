// The media path between a browser's tracks and its translator's loopback port.
#include <spdlog/spdlog.h>

#include <cstring>
#include <optional>

#include "common/RtpHeader.h"
#include "rtc/bridge/LibDataChannelBridge.h"
#include "transport/RTCPPacket.h"

namespace RTC {

namespace {

// Both readers take network byte order: 0x12 0x34 gives 0x1234. The caller must have checked the
// length.
uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t read32(const uint8_t* p) {
    // The bytes widen to uint32_t before the shift; as int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void write32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
bool is_rtcp(const uint8_t* data, size_t size) {
    return Common::ClassifyRtpPacket(data, size) == Common::RtpKind::kRtcp;
}
uint16_t log_seq(const uint8_t* d, size_t size) { return size >= 4 ? read16(d + 2) : 0; }
int log_pt(const uint8_t* d, size_t size) { return size >= 2 ? (d[1] & 0x7F) : 0; }

}  // namespace

// Takes one decrypted browser packet, checks it, rewrites its header and sends it to the
// translator over the loopback socket. Refused RTP is counted on the peer by kind, invalid or
// dropped, so that bad input and an unready binding can be told apart.
void LibDataChannelBridge::bridgeRtpToTranslator(const PeerPtr& peer, const std::string& key,
                                                 const uint8_t* data, size_t size) {
    // Decrypted RTCP shares the track's message callback; it is never taken for RTP (a bare
    // BYE is shorter than an RTP header).
    if (is_rtcp(data, size)) return;
    // The upper bound also protects out below: an RTP header takes at least 12 bytes, so the
    // rewritten packet is never longer than the one received.
    if (size < 12 || size > kMaxPacket) {
        if (peer) {
            peer->invalid_rtp_packets.fetch_add(1, std::memory_order_relaxed);
            record_peer_error(peer, "browser_rtp_invalid_size");
        }
        error_logger->warn("WebRTC RTP frame ignored, invalid size (key: {}, size: {})", key,
                           size);
        return;
    }
    if (!peer || !peer->active.load(std::memory_order_relaxed) || !peer->media_socket ||
        peer->translator_port == 0 || peer->author_ssrc == 0) {
        if (peer) {
            peer->dropped_packets.fetch_add(1, std::memory_order_relaxed);
            record_peer_error(peer, "media_binding_not_ready");
        }
        system_logger->trace(
            "WebRTC RTP frame dropped, media binding is not ready (key: {}, size: {})", key, size);
        return;
    }
    // Beyond a well-formed header the bridge wants a payload: it rewrites the packet to a bare
    // 12-byte header followed by the payload, and a packet of header alone carries nothing.
    const auto rtp = Common::RtpHeader::Parse({data, size});
    // headerSize covers the CSRC list and the extension, so the payload starts right after it. A
    // 20-byte header in a 20-byte packet leaves nothing and is refused.
    if (!rtp || rtp->headerSize >= size) {
        peer->invalid_rtp_packets.fetch_add(1, std::memory_order_relaxed);
        record_peer_error(peer, "browser_rtp_invalid_header");
        error_logger->warn("WebRTC RTP frame ignored, invalid RTP header (key: {}, size: {})",
                           key, size);
        return;
    }
    const size_t header = rtp->headerSize;
    const uint16_t seq = read16(data + 2);
    const int64_t now = now_ms();
    if (peer->is_video) {
        // An IDR ends the wait for a keyframe: its time is noted and the retry count starts over.
        // Other video packets each give keyframeRetryCheck its chance, so here the check is driven
        // by arriving media and not by a timer.
        if (H264PayloadStartsIdr(data + header, size - header)) {
            peer->last_idr_ms.store(now, std::memory_order_relaxed);
            peer->keyframe_retries.store(0, std::memory_order_relaxed);
            if (!peer->first_idr_logged.exchange(true)) {
                system_logger->info(
                    "WebRTC first H264 keyframe received from browser (key: {}, device_id: {}, "
                    "author_ssrc: {}, seq: {}, size: {})",
                    key, peer->device_id, peer->author_ssrc, seq, size);
            }
        } else {
            keyframeRetryCheck(peer, now, seq);
        }
    }
    // The normalised packet: a bare 12-byte header with the author's SSRC, then the payload.
    uint8_t out[kMaxPacket];
    const size_t payload = size - header;
    // Version 2 with the padding bit kept, since padding bytes at the end are copied along with
    // the payload. The extension bit and CSRC count become 0 because neither part is copied: 0xB1
    // becomes 0xA0.
    out[0] = static_cast<uint8_t>(0x80 | (data[0] & 0x20));
    // The marker stays and the payload type becomes the fixed one for the medium: a marked video
    // packet of type 102, byte 0xE6, leaves with 0xE0.
    out[1] = static_cast<uint8_t>((data[1] & 0x80) | (peer->is_audio ? 111 : 96));
    std::memcpy(out + 2, data + 2, 6);  // sequence number and timestamp
    write32(out + 8, peer->author_ssrc);
    // A 1200-byte packet with a 20-byte header has 1180 payload bytes and leaves as 1192.
    std::memcpy(out + 12, data + header, payload);
    const size_t outSize = payload + 12;
    peer->media_socket->Send(out, outSize);
    peer->last_browser_rtp_ms.store(now, std::memory_order_relaxed);
    if (!peer->first_browser_rtp_logged.exchange(true)) {
        system_logger->info(
            "WebRTC first browser RTP sent to translator (key: {}, scope: {}, device_id: {}, "
            "author_ssrc: {}, seq: {}, pt: {}, size: {})",
            key, peer->scope, peer->device_id, peer->author_ssrc, seq, out[1] & 0x7F, outSize);
    }
    peer->browser_rtp_packets.fetch_add(1, std::memory_order_relaxed);
}

// Datagrams from the translator part by the peer's role: a video publisher gets keyframe requests
// as RTCP, a subscriber gets the media to pass on. What a publisher gets besides is ignored.
void LibDataChannelBridge::onTranslatorDatagram(const PeerPtr& peer, const uint8_t* data,
                                                size_t size, const Common::RtpHeader* rtp) {
    if (!peer || !peer->active.load(std::memory_order_relaxed)) return;
    const bool rtcp = size >= 4 && is_rtcp(data, size);
    if (rtcp && !peer->subscriber && peer->is_video) {
        Transport::RTCPPacket packet;
        // An APP packet with name 1, the form sendReceiverForceKeyFrame writes, is taken as the
        // translator's wish for a keyframe. Its SSRC and the first four data bytes go into the
        // request.
        if (packet.Parse(data, static_cast<uint32_t>(size)) &&
            packet.header.packet_type == Transport::RTCPPacket::kTypeApp && packet.app.name == 1) {
            enqueueKeyframeRequest(KeyframeRequest::ForPublisher(
                peer, "translator-rtcp", packet.app.ssrc, read32(packet.app.data)));
        }
        return;
    }
    if (size < 12 || !peer->subscriber) return;
    // A copy on the stack: the header is rewritten in place and the socket's buffer is reused.
    uint8_t buffer[kMaxPacket];
    // Must come before the copy, as buffer holds exactly kMaxPacket bytes.
    if (size > kMaxPacket) return;
    std::memcpy(buffer, data, size);
    sendPlainRtpPacketToWebRTC(peer, buffer, size, rtp);
}

// Turns a translator packet into what the browser agreed to receive, in place in buffer, then
// sends it; video waits behind the keyframe gate until the gate opens. rtp, when given, must
// describe exactly these bytes, since its headerSize decides where the payload is taken from.
void LibDataChannelBridge::sendPlainRtpPacketToWebRTC(const PeerPtr& peer, uint8_t* buffer,
                                                      size_t size, const Common::RtpHeader* rtp) {
    if (!peer || !peer->active.load(std::memory_order_relaxed) || !peer->subscriber) return;
    const std::shared_ptr<rtc::Track> track = peer->GetTrack();
    if (!track || !track->isOpen()) return;
    // The stream may begin between two keyframes, so the first packet asks for one; exchange keeps
    // this to once per peer.
    if (peer->is_video_subscribe && !peer->first_translator_rtp_seen.exchange(true)) {
        enqueueKeyframeRequest(KeyframeRequest::ForSubscriber(peer, "first-translator-rtp"));
    }
    if ((buffer[0] & 0xC0) != 0x80) {
        peer->invalid_rtp_packets.fetch_add(1, std::memory_order_relaxed);
        record_peer_error(peer, "translator_rtp_invalid_header");
        return;
    }
    // As for browser media: a well-formed header and something after it. The translator's
    // reading of these bytes, when it handed them over, stands for our own.
    std::optional<Common::RtpHeader> parsed;
    // parsed stands outside the branch because rtp points into it for the rest of the method.
    if (!rtp) {
        parsed = Common::RtpHeader::Parse({buffer, size});
        if (parsed) rtp = &*parsed;
    }
    if (!rtp || rtp->headerSize >= size) {
        peer->invalid_rtp_packets.fetch_add(1, std::memory_order_relaxed);
        record_peer_error(peer, "translator_rtp_invalid_header");
        error_logger->warn(
            "Translator RTP ignored before WebRTC send, invalid RTP header (key: {}, size: {})",
            peer->key, size);
        return;
    }
    // What goes out, and its header as a reading of it would give: a bare 12-byte header (the
    // padding stays, and the P bit with it) and the payload type the browser agreed.
    Common::RtpHeader out = *rtp;
    const size_t header = rtp->headerSize;
    if (header != 12) {
        // memmove, as the ranges can overlap. With a 20-byte header in 1000 bytes, 980 bytes move
        // from offset 20 to 12 and size becomes 992; the SSRC at bytes 8 to 11 stays put.
        std::memmove(buffer + 12, buffer + header, size - header);
        size = size - header + 12;
        buffer[0] = static_cast<uint8_t>(0x80 | (buffer[0] & 0x20));
        out.headerSize = 12;
        out.csrcCount = 0;
        out.extension = false;
    }
    const uint8_t pt = peer->is_video_subscribe   ? peer->video_payload_type.load()
                       : peer->scope == "audio-subscribe" ? peer->audio_payload_type.load()
                       : peer->is_audio                   ? uint8_t{111}
                                                          : uint8_t{96};
    buffer[1] = static_cast<uint8_t>((buffer[1] & 0x80) | pt);
    // out must match the rewritten byte, because the handlers are given out instead of reading the
    // header again.
    out.payloadType = buffer[1] & 0x7f;
    out.marker = (buffer[1] & 0x80) != 0;
    if (!peer->is_video_subscribe || peer->keyframe_gate.IsOpen()) {
        sendSerializedRtpToWebRTC(peer, track, buffer, size, &out);
        return;
    }
    // The gate gets the RTP timestamp at bytes 4 to 7, which the packets of one frame share. The
    // payload starts at offset 12 by now, whatever the header was before.
    auto result = peer->keyframe_gate.Push(read32(buffer + 4), buffer, size,
                                           H264PayloadStartsIdr(buffer + 12, size - 12));
    if (result.dropped > 0) {
        peer->dropped_packets.fetch_add(result.dropped, std::memory_order_relaxed);
        peer->gate_dropped_packets.fetch_add(result.dropped, std::memory_order_relaxed);
    }
    if (result.action == H264KeyframeGate::PushAction::Open) {
        sendSerializedRtpToWebRTC(peer, track, buffer, size, &out);
        return;
    }
    // Opened means that result.packets is due and is sent below; any other action left here sends
    // nothing in this call.
    if (result.action != H264KeyframeGate::PushAction::Opened) return;
    const uint16_t idrSeq = read16(buffer + 2);
    const uint16_t firstSeq =
        result.packets.empty() ? idrSeq : read16(result.packets.front().data() + 2);
    system_logger->info(
        "WebRTC H264 subscriber keyframe gate opened (key: {}, device_id: {}, author_ssrc: {}, "
        "receiver_ssrc: {}, first_seq: {}, idr_seq: {}, buffered_packets: {}, dropped_packets: "
        "{})",
        peer->key, peer->device_id, peer->author_ssrc, peer->receiver_ssrc, firstSeq, idrSeq,
        result.packets.size(), peer->gate_dropped_packets.load());
    for (const auto& packet : result.packets) {
        // After a failed send the rest of the group would reach the browser with a gap, so it is
        // given up, the gate is reset and a new keyframe is requested.
        if (!sendSerializedRtpToWebRTC(peer, track, packet.data(), packet.size())) {
            peer->keyframe_gate.Reset();
            enqueueKeyframeRequest(
                KeyframeRequest::ForSubscriber(peer, "subscriber-gate-send-failed"));
            break;
        }
    }
}

// Returns true just when the track took the packet. Refusals and standard exceptions both come
// back as false, so callers have one kind of failure to handle.
bool LibDataChannelBridge::sendSerializedRtpToWebRTC(const PeerPtr& peer,
                                                     const std::shared_ptr<rtc::Track>& track,
                                                     const uint8_t* data, size_t size,
                                                     const Common::RtpHeader* rtp) {
    if (!data || size == 0 || !peer || !peer->active.load(std::memory_order_relaxed) ||
        !peer->subscriber || !track || !track->isOpen()) {
        return false;
    }
    try {
        const auto* bytes = reinterpret_cast<const rtc::byte*>(data);
        if (rtp ? track->send(bytes, size, *rtp) : track->send(bytes, size)) {
            peer->last_translator_rtp_ms.store(now_ms(), std::memory_order_relaxed);
            if (!peer->first_translator_rtp_logged.exchange(true)) {
                system_logger->info(
                    "WebRTC first translator RTP sent to browser (key: {}, scope: {}, device_id: "
                    "{}, author_ssrc: {}, receiver_ssrc: {}, seq: {}, pt: {}, size: {})",
                    peer->key, peer->scope, peer->device_id, peer->author_ssrc,
                    peer->receiver_ssrc, log_seq(data, size), log_pt(data, size), size);
            }
            peer->translator_rtp_packets.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        // Each failure is counted, while the log line depends on send_failure_log, which fills in
        // the suppressed count that the line reports.
        peer->send_failures.fetch_add(1, std::memory_order_relaxed);
        record_peer_error(peer, "track_send_returned_false");
        if (uint64_t suppressed = 0; send_failure_log.Allow(suppressed)) {
            error_logger->warn(
                "Translator RTP send to WebRTC returned false (key: {}, size: {}, seq: {}, pt: {}, "
                "send_failures: {}, suppressed: {})",
                peer->key, size, log_seq(data, size), log_pt(data, size),
                peer->send_failures.load(std::memory_order_relaxed), suppressed);
        }
    } catch (const std::exception& e) {
        peer->send_failures.fetch_add(1, std::memory_order_relaxed);
        record_peer_error(peer, std::string("track_send_exception: ") + e.what());
        if (uint64_t suppressed = 0; send_failure_log.Allow(suppressed)) {
            error_logger->warn(
                "Translator RTP send to WebRTC failed (key: {}, size: {}, seq: {}, pt: {}, "
                "error: {}, suppressed: {})",
                peer->key, size, log_seq(data, size), log_pt(data, size), e.what(), suppressed);
        }
    }
    return false;
}

// Sends the translator a bare RTP header under receiver_ssrc, with sequence number 1, timestamp 0
// and no payload. The peer is looked up by key, so it must already be registered.
void LibDataChannelBridge::sendReceiverAdjustingRtp(const std::string& key) {
    const PeerPtr peer = findPeer(key);
    if (!peer || !peer->media_socket || peer->translator_port == 0 || peer->receiver_ssrc == 0) {
        system_logger->warn(
            "WebRTC receiver adjusting RTP skipped, media binding is incomplete (key: {})", key);
        return;
    }
    uint8_t packet[12] = {0x80, static_cast<uint8_t>(peer->is_audio ? 111 : 96), 0, 1};
    write32(packet + 8, peer->receiver_ssrc);
    peer->media_socket->Send(packet, sizeof packet);
    system_logger->trace(
        "WebRTC receiver adjusting RTP sent (key: {}, receiver_ssrc: {}, translator_host: {}, "
        "translator_port: {})",
        key, peer->receiver_ssrc, peer->translator_host, peer->translator_port);
}

void LibDataChannelBridge::sendReceiverForceKeyFrame(const std::string& key) {
    const PeerPtr peer = findPeer(key);
    if (!peer || !peer->media_socket || peer->translator_port == 0 || peer->receiver_ssrc == 0) {
        return;
    }
    Transport::RTCPPacket packet;
    packet.header.packet_type = Transport::RTCPPacket::kTypeApp;
    // RTCP lengths count 32-bit words less one, so 4 stands for 20 bytes: header, SSRC, name and 8
    // bytes of data.
    packet.header.length = 4;
    packet.app.name = 1;
    packet.app.ssrc = peer->receiver_ssrc;
    uint8_t out[64] = {};
    uint32_t size = 0;
    packet.Serialize(out, size);
    if (size == 0 || size > sizeof out) return;
    peer->media_socket->Send(out, size);
    system_logger->trace(
        "WebRTC receiver force keyframe sent (key: {}, receiver_ssrc: {}, translator_host: {}, "
        "translator_port: {})",
        key, peer->receiver_ssrc, peer->translator_host, peer->translator_port);
}

// Wraps proof_key in a packet with an RTP header whose sequence number and timestamp stay 0. The
// SSRC depends on the peer's role: receiver_ssrc for a subscriber, author_ssrc otherwise; with 0
// nothing is sent. peer must not be null.
void LibDataChannelBridge::sendKeyPacket(const PeerPtr& peer, const std::string& proof_key) {
    if (proof_key.empty() || !peer->media_socket) return;
    const uint32_t ssrc = peer->subscriber ? peer->receiver_ssrc : peer->author_ssrc;
    // Leaves room for the 12-byte header, so the whole packet stays within kMaxPacket.
    if (ssrc == 0 || proof_key.size() > kMaxPacket - 12) return;
    std::vector<uint8_t> packet(12 + proof_key.size(), 0);
    packet[0] = 0x80;
    packet[1] = 96;
    write32(packet.data() + 8, ssrc);
    std::memcpy(packet.data() + 12, proof_key.data(), proof_key.size());
    peer->media_socket->Send(packet.data(), packet.size());
}

}  // namespace RTC
