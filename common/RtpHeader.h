#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace Common {

// The header of one RTP packet (RFC 3550 section 5.1) and where its payload lies: the one reader
// the relay, the media bridge and the WebRTC peer layer share. Parse checks every length against
// the packet before it reads the byte behind it, never allocates, and keeps no pointer into the
// packet, so it may run on any thread for every packet forwarded.
struct RtpHeader {
    static constexpr size_t kFixedSize = 12;

    uint8_t payloadType = 0;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint8_t csrcCount = 0;
    bool extension = false;
    size_t headerSize = 0;   // fixed header, CSRC list and extension
    size_t paddingSize = 0;  // the padding at the end (its last byte counts it), 0 without P
    size_t payloadSize = 0;  // what lies between the header and the padding

    // Nothing for a packet shorter than 12 bytes, a version other than 2, a CSRC list or an
    // extension that runs past the end, or (with the P bit) a padding count of 0 or one that
    // reaches into the header. An empty payload is well-formed. Inline: the relay and the
    // bridge call it for every packet they forward.
    static std::optional<RtpHeader> Parse(std::span<const uint8_t> packet);

private:
    static uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
    static uint32_t Be32(const uint8_t* p) {
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
};

inline std::optional<RtpHeader> RtpHeader::Parse(std::span<const uint8_t> packet) {
    const size_t size = packet.size();
    if (size < kFixedSize) return std::nullopt;  // before any byte is read
    const uint8_t* data = packet.data();
    if ((data[0] >> 6) != 2) return std::nullopt;
    RtpHeader h;
    h.csrcCount = data[0] & 0x0f;
    h.extension = (data[0] & 0x10) != 0;
    h.headerSize = kFixedSize + 4 * size_t{h.csrcCount};
    if (h.headerSize > size) return std::nullopt;
    if (h.extension) {
        if (h.headerSize + 4 > size) return std::nullopt;
        h.headerSize += 4 + 4 * size_t{Be16(data + h.headerSize + 2)};
        if (h.headerSize > size) return std::nullopt;
    }
    if (data[0] & 0x20) {
        h.paddingSize = data[size - 1];
        if (h.paddingSize == 0 || h.paddingSize > size - h.headerSize) return std::nullopt;
    }
    h.payloadType = data[1] & 0x7f;
    h.marker = (data[1] & 0x80) != 0;
    h.seq = Be16(data + 2);
    h.timestamp = Be32(data + 4);
    h.ssrc = Be32(data + 8);
    h.payloadSize = size - h.headerSize - h.paddingSize;
    return h;
}

// What a datagram on a port shared by RTP and RTCP is, read from its first two bytes: the one
// sorting every receiver of such a port calls (the relay's sockets, the media bridge, the
// WebRTC peer layer). A version-2 packet whose second byte lies in 192 to 223 is RTCP, any other
// version-2 packet RTP: RTCP packet types take that range, and payload types 64 to 95, which
// would read the same with the marker bit set, are not used on a shared port (RFC 5761
// section 4). Callers that carry only some packet or payload types filter after sorting.
enum class RtpKind : uint8_t { kNone, kRtp, kRtcp };

inline constexpr uint8_t kRtcpFirstType = 192;
inline constexpr uint8_t kRtcpLastType = 223;

// kNone for null data, fewer than 2 bytes or a version other than 2. Inline: called for every
// packet received.
constexpr RtpKind ClassifyRtpPacket(const uint8_t* data, size_t size) {
    if (data == nullptr || size < 2 || (data[0] >> 6) != 2) return RtpKind::kNone;
    return data[1] >= kRtcpFirstType && data[1] <= kRtcpLastType ? RtpKind::kRtcp : RtpKind::kRtp;
}

}  // namespace Common
