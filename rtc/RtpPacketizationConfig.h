#pragma once

#include <cstdint>
#include <string>

namespace rtc {

// What the sending handlers know about the stream they send: its SSRC, CNAME, payload type
// and clock rate (for the RTP time of sender reports).
class RtpPacketizationConfig {
public:
    RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType,
                           uint32_t clockRate, uint8_t videoOrientationId = 0);

    uint32_t ssrc;
    std::string cname;
    uint8_t payloadType;
    uint32_t clockRate;
    uint8_t videoOrientationId;
};

}  // namespace rtc
