#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Byte-level RTP and RTCP helpers shared by the transport and the RTCP handlers. Every reader
// checks lengths against the buffer; malformed input gives no result, never a read past it.
// RTP headers are read with Common::RtpHeader.
namespace rtc::rtp {

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// RTP/RTCP demultiplexing of RFC 5761 and RFC 7983 on the first two bytes.
bool IsRtpOrRtcp(const uint8_t* data, size_t size);
bool IsRtcp(const uint8_t* data, size_t size);
bool IsDtls(const uint8_t* data, size_t size);

// Calls `f(packetType, countOrFormat, packet, packetSize)` for each packet of a compound RTCP
// datagram. Returns false (after the well-formed packets before it) at the first malformed one.
bool ForEachRtcp(const uint8_t* data, size_t size,
                 const std::function<void(uint8_t, uint8_t, const uint8_t*, size_t)>& f);

// The sender SSRC of an RTCP datagram (bytes 4-7), 0 when too short.
uint32_t RtcpSenderSsrc(const uint8_t* data, size_t size);

// Sequence numbers named by a generic NACK (RTPFB, FMT 1) packet, with its media SSRC.
bool ParseNack(const uint8_t* packet, size_t size, uint32_t& mediaSsrc,
               std::vector<uint16_t>& seqs);

std::vector<uint8_t> BuildPli(uint32_t senderSsrc, uint32_t mediaSsrc);
std::vector<uint8_t> BuildNack(uint32_t senderSsrc, uint32_t mediaSsrc,
                               const std::vector<uint16_t>& seqs);
std::vector<uint8_t> BuildSdesCname(uint32_t ssrc, const std::string& cname);
std::vector<uint8_t> BuildRemb(uint32_t senderSsrc, uint32_t mediaSsrc, uint64_t bitrate);

}  // namespace rtc::rtp
