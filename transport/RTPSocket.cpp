/*
 * Passes each public call on to the RTPSocketImpl held by impl_, which owns the UDP socket, the
 * default destination and the receivers. The constructor creates it, so impl_ can be used without
 * a null check.
 */
#include "transport/RTPSocket.h"

#include "transport/RTPSocketImpl.h"

namespace Transport {

RTPSocket::RTPSocket() : impl_(std::make_unique<RTPSocketImpl>()) {}

// Stop joins the receive thread before any member of the impl goes. The impl's callbacks are
// destroyed before its UDP socket, so a thread still running then would call into destroyed
// members.
RTPSocket::~RTPSocket() { impl_->Stop(); }

void RTPSocket::Start(Address::Type type, unsigned short port) { impl_->Start(type, port); }

void RTPSocket::Stop() { impl_->Stop(); }

void RTPSocket::SetDefaultAddress(std::string_view host, uint16_t port) {
    impl_->SetDefaultAddress(host, port);
}

void RTPSocket::SetReceiver(ISocket* rtp, ISocket* rtcp) { impl_->SetReceiver(rtp, rtcp); }

void RTPSocket::SetRawReceiver(RawCallback rtp, RawCallback rtcp) {
    impl_->SetRawReceiver(std::move(rtp), std::move(rtcp));
}

void RTPSocket::Send(const IPacket& packet, const Address* address) {
    impl_->Send(packet, address);
}

void RTPSocket::SendRaw(const uint8_t* data, uint16_t length, const Address* address) {
    impl_->SendRaw(data, length, address);
}

uint32_t RTPSocket::SendRawBatch(const uint8_t* data, uint16_t length, const Address* to,
                                 uint32_t count) {
    return impl_->SendRawBatch(data, length, to, count);
}

bool RTPSocket::Runned() const { return impl_->Udp().Runned(); }

uint16_t RTPSocket::GetBindedPort() const { return impl_->Udp().GetBindedPort(); }

}  // namespace Transport
