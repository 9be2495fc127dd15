/*
 * Stores the settings of one outgoing RTP stream and throws std::invalid_argument for a clock rate
 * of 0, so a newly constructed object has a non-zero rate.
 */
#include "rtc/RtpPacketizationConfig.h"

#include <stdexcept>

namespace rtc {

RtpPacketizationConfig::RtpPacketizationConfig(uint32_t ssrc_, std::string cname_,
                                               uint8_t payloadType_, uint32_t clockRate_,
                                               uint8_t videoOrientationId_)
    : ssrc(ssrc_),
      cname(std::move(cname_)),
      payloadType(payloadType_),
      clockRate(clockRate_),
      videoOrientationId(videoOrientationId_) {
    if (clockRate == 0) throw std::invalid_argument("RTP clock rate must not be 0");
}

}  // namespace rtc
