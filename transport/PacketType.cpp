#include "transport/PacketType.h"

#include <array>

#include "common/RtpHeader.h"

namespace Transport {

namespace {

// The dynamic payload types the media path carries (audio, video, their redundancy and FEC).
constexpr std::array<uint8_t, 7> kRtpPayloadTypes{96, 111, 120, 122, 123, 124, 125};
// The RTCP packet types the relay carries: sender report to extended report.
constexpr uint8_t kRtcpFirstCarried = 200;
constexpr uint8_t kRtcpLastCarried = 207;

}  // namespace

int GetPacketType(const uint8_t* data, uint32_t length) {
    switch (Common::ClassifyRtpPacket(data, length)) {
        case Common::RtpKind::kRtcp:
            return data[1] >= kRtcpFirstCarried && data[1] <= kRtcpLastCarried ? kPacketRTCP
                                                                               : kPacketNone;
        case Common::RtpKind::kRtp:
            for (uint8_t type : kRtpPayloadTypes) {
                if ((data[1] & 0x7F) == type) return kPacketRTP;
            }
            return kPacketNone;
        case Common::RtpKind::kNone:
            break;
    }
    return kPacketNone;
}

}  // namespace Transport
