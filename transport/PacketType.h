#pragma once

#include <cstdint>

namespace Transport {

constexpr int kPacketNone = 0;
constexpr int kPacketRTP = 1;
constexpr int kPacketRTCP = 2;

// Sorts a datagram by its first two bytes with Common::ClassifyRtpPacket, then keeps what the
// relay carries: 2 (RTCP) for packet types 200 to 207; 1 (RTP) for payload type 96, 111, 120,
// 122, 123, 124 or 125 (marker bit ignored); 0 for everything else, including other RTCP types,
// null data and fewer than 2 bytes. RTP with the marker set and payload type 72 to 79 reads as
// RTCP.
int GetPacketType(const uint8_t* data, uint32_t length);

}  // namespace Transport
