// RTP datagrams from the network go straight into the parser; every accepted packet must be
// written back byte for byte and parse again to the same record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "transport/PacketType.h"
#include "transport/RTPPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t length = static_cast<uint32_t>(size > 65536 ? 65536 : size);
    // A private copy, exactly as long as the datagram, so reads past its end are caught.
    std::vector<uint8_t> datagram(data, data + length);
    Transport::GetPacketType(datagram.data(), length);

    Transport::RTPPacket packet;
    if (!packet.Parse(datagram.data(), length)) return 0;
    if (packet.GetSerializedSize() != length) std::abort();
    std::vector<uint8_t> written(packet.GetSerializedSize());
    uint32_t writtenSize = 0;
    packet.Serialize(written.data(), writtenSize);
    if (writtenSize != length || std::memcmp(written.data(), datagram.data(), length) != 0) {
        std::abort();
    }

    Transport::RTPPacket again;
    if (!again.Parse(written.data(), writtenSize)) std::abort();
    if (again.header.ssrc != packet.header.ssrc ||
        again.header.csrc_count != packet.header.csrc_count ||
        again.header.extension_length != packet.header.extension_length ||
        again.payload_length != packet.payload_length) {
        std::abort();
    }
    return 0;
}
