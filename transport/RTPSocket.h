#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "transport/Address.h"
#include "transport/ISocket.h"

namespace Transport {

class RTPSocketImpl;

// RTP and RTCP on one UDP port. Received datagrams are sorted with GetPacketType and handed on
// either raw, to one of two callbacks, or parsed, to one of two packet receivers; datagrams of
// neither kind, or that do not parse, are dropped silently. Delivery runs on the socket's
// receive thread; receivers and callbacks are installed before Start and not changed while the
// socket runs. Sends may come from any thread.
class RTPSocket : public ISocket {
public:
    // Called on the receive thread; the data and the sender are valid only during the call.
    using RawCallback =
        std::function<void(const uint8_t* data, uint16_t length, const Address& from)>;

    RTPSocket();
    ~RTPSocket() override;
    RTPSocket(const RTPSocket&) = delete;
    RTPSocket& operator=(const RTPSocket&) = delete;

    // IPv4, IPv6 (dual stack), or Auto: the default destination's type, IPv6 when it has none.
    // Port 0 lets the system choose. A failed start is logged by the UDP socket and leaves the
    // socket stopped, so that every send is ignored.
    void Start(Address::Type type, unsigned short port);
    void Stop();

    // The destination of sends given a null address. Not changed while sends are running.
    void SetDefaultAddress(std::string_view host, uint16_t port);
    // Installs the packet receivers (not owned; either may be null) and removes raw callbacks.
    void SetReceiver(ISocket* rtp, ISocket* rtcp);
    // Installs the raw callbacks and removes the packet receivers.
    void SetRawReceiver(RawCallback rtp, RawCallback rtcp);

    // Serializes the packet and sends it to `address`, or to the default destination when null.
    // A packet larger than the 32768-byte send buffer is dropped.
    void Send(const IPacket& packet, const Address* address) override;
    // Sends the datagram as it is; nothing when stopped, data is null or length is 0.
    void SendRaw(const uint8_t* data, uint16_t length, const Address* address);
    // The datagram to `count` addresses, one sendmmsg call per 64; UDPSocket::SendBatch.
    uint32_t SendRawBatch(const uint8_t* data, uint16_t length, const Address* to, uint32_t count);

    bool Runned() const;
    uint16_t GetBindedPort() const;

private:
    std::unique_ptr<RTPSocketImpl> impl_;
};

}  // namespace Transport
