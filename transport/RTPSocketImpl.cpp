/*
 * Sends packets and raw datagrams through one UDP socket and sorts what arrives into RTP and RTCP.
 * A send serializes if needed and takes the given address or the default one. A received datagram
 * goes from the UDP socket's callback to receive, which hands it to a raw callback or parses it
 * for a packet receiver. The receivers and the default address have no lock, so they have to be
 * set before the threads that read them are running.
 */
#include "transport/RTPSocketImpl.h"

#include <spdlog/spdlog.h>

#include "common/Logger.h"
#include "transport/PacketType.h"
#include "transport/RTCPPacket.h"
#include "transport/RTPPacket.h"

namespace Transport {

namespace {

// Also small enough for the 16-bit length of UDPSocket::Send: 32768 is below 65535, so the cast in
// Send loses nothing.
constexpr uint32_t kSendBufferSize = 32768;

}  // namespace

RTPSocketImpl::RTPSocketImpl()
    : udp_([this](const uint8_t* data, uint16_t length, const Address& from, uint16_t port) {
          // Capturing this before the later members exist is fine, as no datagram can arrive until
          // Start creates the receive thread.
          receive(data, length, from, port);
      }),
      system_(Common::GetLogger(Common::kSystemLogger)),
      error_(Common::GetLogger(Common::kErrorLogger)) {}

void RTPSocketImpl::Start(Address::Type type, unsigned short port) {
    if (udp_.Runned()) return;
    // Auto follows the default destination, so that has to be set before Start to have an effect:
    // an IPv4 default gives an IPv4 socket, no default gives IPv6.
    if (type == Address::Auto)
        type = default_.type == Address::None ? Address::IPv6 : default_.type;
    udp_.Start(type, port);
    // Only a socket that really runs is reported as started; a failed start was logged by the
    // UDP socket.
    if (udp_.Runned()) {
        system_->info("RTPSocket[{0}] started, port: {1}", udp_.GetSocketNumber(),
                      udp_.GetBindedPort());
    }
}

void RTPSocketImpl::Stop() {
    if (!udp_.Runned()) return;
    // Logged before the stop, because UDPSocket::Stop resets the descriptor to 0.
    system_->info("RTPSocket[{0}] ended, port: {1}", udp_.GetSocketNumber(), udp_.GetBindedPort());
    udp_.Stop();
}

void RTPSocketImpl::SetDefaultAddress(std::string_view host, uint16_t port) {
    default_ = Address(host, port);
}

void RTPSocketImpl::SetReceiver(ISocket* rtp, ISocket* rtcp) {
    rtpReceiver_ = rtp;
    rtcpReceiver_ = rtcp;
    // receive asks the raw callbacks first, so one left installed would keep its kind of packet
    // from the new receiver.
    rawRtp_ = nullptr;
    rawRtcp_ = nullptr;
}

void RTPSocketImpl::SetRawReceiver(RTPSocket::RawCallback rtp, RTPSocket::RawCallback rtcp) {
    rawRtp_ = std::move(rtp);
    rawRtcp_ = std::move(rtcp);
    rtpReceiver_ = nullptr;
    rtcpReceiver_ = nullptr;
}

void RTPSocketImpl::Send(const IPacket& packet, const Address* address) {
    if (!udp_.Runned()) return;
    // Any packet parsed from a received datagram fits; a record built with a larger payload
    // would overrun the buffer, so it is refused instead.
    if (packet.GetSerializedSize() > kSendBufferSize) return;
    // On the stack, so that concurrent sends share no buffer. It may end with this call even
    // during a receive burst, since UDPSocket copies data that lies outside its own receive
    // buffers.
    uint8_t buffer[kSendBufferSize];
    uint32_t size = 0;
    packet.Serialize(buffer, size);
    udp_.Send(buffer, static_cast<uint16_t>(size), address != nullptr ? *address : default_);
}

void RTPSocketImpl::SendRaw(const uint8_t* data, uint16_t length, const Address* address) {
    if (!udp_.Runned() || data == nullptr || length == 0) return;
    udp_.Send(data, length, address != nullptr ? *address : default_);
}

uint32_t RTPSocketImpl::SendRawBatch(const uint8_t* data, uint16_t length, const Address* to,
                                     uint32_t count) {
    // Needs no checks here: SendBatch itself returns 0 for a stopped socket, null data or list,
    // and a zero length or count.
    return udp_.SendBatch(data, length, to, count);
}

void RTPSocketImpl::receive(const uint8_t* data, uint16_t length, const Address& from, uint16_t) {
    switch (GetPacketType(data, length)) {
        case kPacketRTP:
            if (rawRtp_) {
                rawRtp_(data, length, from);
            } else if (rtpReceiver_ != nullptr) {
                RTPPacket packet;
                // The receiver's Send serves as the delivery call, and its address argument is the
                // sender of the datagram. The packet's payload points into the receive buffer, so
                // a receiver that keeps it has to copy it before returning.
                if (packet.Parse(data, length)) rtpReceiver_->Send(packet, &from);
            }
            break;
        case kPacketRTCP:
            if (rawRtcp_) {
                rawRtcp_(data, length, from);
            } else if (rtcpReceiver_ != nullptr) {
                RTCPPacket packet;
                if (packet.Parse(data, length)) rtcpReceiver_->Send(packet, &from);
            }
            break;
        default:
            break;  // neither RTP nor RTCP: dropped without a trace
    }
}

}  // namespace Transport
