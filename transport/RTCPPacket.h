#pragma once

#include <cstdint>

#include "transport/IPacket.h"

namespace Transport {

// The one RTCP packet the media path understands: the application-defined packet (APP, 204)
// that carries the keyframe request. Other packets are accepted only when they are 4 or 8 bytes
// long (a bare header, or a header and one word), and nothing but the header is kept of them.
class RTCPPacket : public IPacket {
public:
    static constexpr uint8_t kTypeApp = 204;
    static constexpr uint32_t kAppSize = 20;

    struct Header {
        uint8_t version : 2 = 2;
        uint8_t padding : 1 = 0;
        uint8_t count : 5 = 0;  // report count, or an APP packet's subtype
        uint8_t packet_type = 200;
        uint16_t length = 0;  // after Parse: the wire value, size in 32-bit words minus one
    };
    struct App {
        uint32_t name = 0;  // the four name characters as a big-endian number
        uint32_t ssrc = 0;
        uint8_t data[8] = {};  // as on the wire
    };

    // Writes 0x80 (0xA0 with padding) | count and the type; an APP packet with a non-zero
    // length field as 20 bytes (SSRC, name, 8 data bytes, length field 4), anything else as a
    // bare 4-byte header with length field 0.
    void Serialize(uint8_t* buffer, uint32_t& size) const override;
    // Looks at the first packet of a compound datagram only. Refuses fewer than 4 bytes, a
    // length field that runs past the datagram, and packets other than APP longer than 8 bytes.
    bool Parse(const uint8_t* data, uint32_t length) override;
    int GetType() const override { return 2; }
    uint32_t GetSerializedSize() const override;

    Header header;
    App app;
};

}  // namespace Transport
