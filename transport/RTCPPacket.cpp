/*
 * Converts between an RTCP datagram and a record holding a common header and an optional APP body.
 * Parse takes the packet's size from its length field and checks it against the datagram before
 * reading the body. Serialize relies on GetSerializedSize to choose between the bare header and
 * the full APP form, so the announced and the written size agree.
 */
#include "transport/RTCPPacket.h"

#include <algorithm>
#include <cstring>

namespace Transport {

namespace {

constexpr uint32_t kCommonHeaderSize = 4;
constexpr uint32_t kAppHeaderSize = 12;

uint32_t Read32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void Write32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

bool RTCPPacket::Parse(const uint8_t* data, uint32_t length) {
    if (data == nullptr || length < kCommonHeaderSize) return false;
    // The header fields are stored before the size checks, so a refused packet still overwrites
    // them. The version is not checked.
    header.version = data[0] >> 6;
    header.padding = (data[0] >> 5) & 1;
    header.count = data[0] & 0x1F;
    header.packet_type = data[1];
    header.length = static_cast<uint16_t>((data[2] << 8) | data[3]);

    // A length field of 4 gives 20 bytes. The largest, 65535, gives 262144, which is why the sum
    // is done in 32 bits.
    const uint32_t packetSize = 4 * (static_cast<uint32_t>(header.length) + 1);
    if (length < packetSize) return false;
    // app is left untouched here and keeps whatever it held before.
    if (packetSize == 4 || packetSize == 8) return true;
    if (header.packet_type != kTypeApp) return false;

    app.ssrc = Read32(data + 4);
    app.name = Read32(data + 8);
    // Copies at most 8 bytes: a 16-byte packet supplies 4, a 12-byte one none, and the remaining
    // bytes of app.data keep their old contents.
    std::memcpy(app.data, data + kAppHeaderSize,
                std::min<uint32_t>(packetSize - kAppHeaderSize, sizeof(app.data)));
    return true;
}

uint32_t RTCPPacket::GetSerializedSize() const {
    return header.length != 0 && header.packet_type == kTypeApp ? kAppSize : kCommonHeaderSize;
}

void RTCPPacket::Serialize(uint8_t* buffer, uint32_t& size) const {
    // The version is always written as 2. Padding 1 with count 3 gives 0xA3.
    buffer[0] = static_cast<uint8_t>(0x80 | (header.padding << 5) | header.count);
    buffer[1] = header.packet_type;
    size = GetSerializedSize();
    // The length field says what is written, whatever the record's field held.
    const uint16_t words = static_cast<uint16_t>(size / 4 - 1);
    buffer[2] = static_cast<uint8_t>(words >> 8);
    buffer[3] = static_cast<uint8_t>(words);
    if (size == kAppSize) {
        Write32(buffer + 4, app.ssrc);
        Write32(buffer + 8, app.name);
        std::memcpy(buffer + kAppHeaderSize, app.data, sizeof(app.data));
    }
}

}  // namespace Transport
