#include "transport/PacketType.h"

#include <array>

namespace Transport {

namespace {

// The dynamic payload types the media path carries (audio, video, their redundancy and FEC).
constexpr std::array<uint8_t, 7> kRtpPayloadTypes{96, 111, 120, 122, 123, 124, 125};
constexpr uint8_t kRtcpFirstType = 200;
constexpr uint8_t kRtcpLastType = 207;

}  // namespace

int GetPacketType(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length < 2 || (data[0] & 0xC0) != 0x80) return kPacketNone;
    if (data[1] >= kRtcpFirstType && data[1] <= kRtcpLastType) return kPacketRTCP;
    const uint8_t payloadType = data[1] & 0x7F;
    for (uint8_t type : kRtpPayloadTypes) {
        if (payloadType == type) return kPacketRTP;
    }
    return kPacketNone;
}

}  // namespace Transport
