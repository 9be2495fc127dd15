#pragma once

namespace Transport {

class Address;
class IPacket;

// A packet sink. For the RTP socket: send the packet to that address (null: the default
// destination). For a packet receiver: take in a packet that arrived from that address; the
// packet's payload is valid only during the call.
class ISocket {
public:
    virtual void Send(const IPacket& packet, const Address* address) = 0;
    virtual ~ISocket() = default;
};

}  // namespace Transport
