// RTCP datagrams from the network go straight into the parser; every accepted packet is
// written and parsed again, and the APP item must survive the round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/PacketType.h"
#include "transport/RTCPPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t length = static_cast<uint32_t>(size > 65536 ? 65536 : size);
    std::vector<uint8_t> datagram(data, data + length);
    Transport::GetPacketType(datagram.data(), length);

    Transport::RTCPPacket packet;
    if (!packet.Parse(datagram.data(), length)) return 0;
    uint8_t written[Transport::RTCPPacket::kAppSize + 4];
    uint32_t writtenSize = 0;
    packet.Serialize(written, writtenSize);
    if (writtenSize != packet.GetSerializedSize() || writtenSize > sizeof(written)) std::abort();

    Transport::RTCPPacket again;
    if (!again.Parse(written, writtenSize)) std::abort();
    if (again.header.packet_type != packet.header.packet_type ||
        again.header.count != packet.header.count ||
        again.header.padding != packet.header.padding) {
        std::abort();
    }
    if (writtenSize == Transport::RTCPPacket::kAppSize &&
        (again.app.ssrc != packet.app.ssrc || again.app.name != packet.app.name ||
         std::memcmp(again.app.data, packet.app.data, sizeof(packet.app.data)) != 0)) {
        std::abort();
    }
    return 0;
}
