#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mvtest {

// A plain RTP packet: version 2, no marker, `payload` zero bytes after the 12-byte header.
inline std::vector<uint8_t> RtpPacket(uint8_t payloadType, uint32_t ssrc, uint16_t seq,
                                      size_t payload) {
    std::vector<uint8_t> p(12 + payload, 0);
    p[0] = 0x80;
    p[1] = payloadType;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    return p;
}

}  // namespace mvtest
