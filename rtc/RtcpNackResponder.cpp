#include "rtc/RtcpNackResponder.h"

#include <stdexcept>

#include "common/RtpHeader.h"
#include "rtc/Rtp.h"

namespace rtc {
namespace {

uint64_t Key(uint32_t ssrc, uint16_t seq) { return uint64_t(ssrc) << 16 | seq; }

}  // namespace

RtcpNackResponder::RtcpNackResponder(size_t maxSize) {
    if (maxSize == 0) throw std::invalid_argument("NACK history size must not be 0");
    ring_.resize(maxSize);
}

void RtcpNackResponder::keep(const byte* data, size_t size) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (rtp::IsRtcp(bytes, size)) return;
    auto info = Common::RtpHeader::Parse({bytes, size});
    if (!info) return;
    Slot& slot = ring_[next_];
    next_ = (next_ + 1) % ring_.size();
    slot.key = Key(info->ssrc, info->seq);
    slot.used = true;
    // Within the capacity the buffer already has, assign copies without allocating.
    slot.packet.assign(data, data + size);
}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&) {
    std::lock_guard lock(mutex_);
    for (const auto& m : messages)
        if (m && m->type == Message::Binary) keep(m->data(), m->size());
}

bool RtcpNackResponder::outgoingInPlace(const byte* data, size_t size, const message_callback&) {
    std::lock_guard lock(mutex_);
    keep(data, size);
    return true;
}

void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send) {
    std::vector<message_ptr> resend;
    for (const auto& m : messages) {
        if (!m || m->type != Message::Binary) continue;
        const auto* data = reinterpret_cast<const uint8_t*>(m->data());
        if (!rtp::IsRtcp(data, m->size())) continue;
        rtp::ForEachRtcp(data, m->size(), [&](uint8_t type, uint8_t, const uint8_t* p, size_t n) {
            if (type != 205) return;
            uint32_t mediaSsrc = 0;
            std::vector<uint16_t> seqs;
            if (!rtp::ParseNack(p, n, mediaSsrc, seqs)) return;
            std::lock_guard lock(mutex_);
            const size_t size = ring_.size();
            for (uint16_t seq : seqs) {
                // Newest first: a packet sent twice is answered with its latest copy.
                const uint64_t key = Key(mediaSsrc, seq);
                for (size_t i = 1; i <= size; ++i) {
                    const Slot& slot = ring_[(next_ + size - i) % size];
                    if (!slot.used) break;
                    if (slot.key != key) continue;
                    resend.push_back(std::make_shared<Message>(slot.packet));
                    ++retransmitted_;
                    break;
                }
            }
        });
    }
    // Sent outside the lock: the send path may run the outgoing chain of other handlers.
    if (send)
        for (auto& m : resend) send(m);
}

uint64_t RtcpNackResponder::retransmitted() const {
    std::lock_guard lock(mutex_);
    return retransmitted_;
}

}  // namespace rtc
