#pragma once

#include <cstdint>

namespace Transport {

// A media packet record (RTP or RTCP) that reads itself from a datagram and writes itself back.
class IPacket {
public:
    // Writes the packet at the start of `buffer` and stores the number of bytes written in
    // `size`. Never fails; the caller provides at least GetSerializedSize() bytes.
    virtual void Serialize(uint8_t* buffer, uint32_t& size) const = 0;
    // Fills the record from a datagram; true when accepted. Reads only inside `length`. Views
    // kept by the record point into `data` and are valid only while it is.
    virtual bool Parse(const uint8_t* data, uint32_t length) = 0;
    // 1 for RTP, 2 for RTCP, the numbers GetPacketType gives.
    virtual int GetType() const = 0;
    virtual ~IPacket() = default;
    // The number of bytes Serialize will write, so that a caller can check its buffer first.
    virtual uint32_t GetSerializedSize() const = 0;
};

}  // namespace Transport
