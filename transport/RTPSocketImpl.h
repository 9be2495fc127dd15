/*
 * Holds what RTPSocket hides from its users: the UDP socket, the default destination and the two
 * ways of delivery. Sends read this state on the caller's thread, receive reads it on the socket's
 * own thread.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "transport/Address.h"
#include "transport/ISocket.h"
#include "transport/RTPSocket.h"
#include "transport/UDPSocket.h"

namespace spdlog {
class logger;
}

namespace Transport {

// The state and the receive path of RTPSocket.
class RTPSocketImpl {
public:
    RTPSocketImpl();

    void Start(Address::Type type, unsigned short port);
    void Stop();
    void SetDefaultAddress(std::string_view host, uint16_t port);
    void SetReceiver(ISocket* rtp, ISocket* rtcp);
    void SetRawReceiver(RTPSocket::RawCallback rtp, RTPSocket::RawCallback rtcp);
    void Send(const IPacket& packet, const Address* address);
    void SendRaw(const uint8_t* data, uint16_t length, const Address* address);
    uint32_t SendRawBatch(const uint8_t* data, uint16_t length, const Address* to, uint32_t count);
    const UDPSocket& Udp() const { return udp_; }

private:
    // On the receive thread: classify, then hand on raw or parsed.
    void receive(const uint8_t* data, uint16_t length, const Address& from, uint16_t localPort);

    // Declared first and so destroyed last; it has to be stopped before destruction begins, as its
    // thread uses the members below.
    UDPSocket udp_;
    Address default_;
    ISocket* rtpReceiver_ = nullptr;
    ISocket* rtcpReceiver_ = nullptr;
    // The setters keep one way of delivery at a time: installing raw callbacks nulls the receivers
    // above, and the reverse.
    RTPSocket::RawCallback rawRtp_;
    RTPSocket::RawCallback rawRtcp_;
    std::shared_ptr<spdlog::logger> system_;
    std::shared_ptr<spdlog::logger> error_;
};

}  // namespace Transport
