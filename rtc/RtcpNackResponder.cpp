#include "rtc/RtcpNackResponder.h"

#include <stdexcept>

#include "rtc/Rtp.h"

namespace rtc {
namespace {

uint64_t Key(uint32_t ssrc, uint16_t seq) { return uint64_t(ssrc) << 16 | seq; }

}  // namespace

RtcpNackResponder::RtcpNackResponder(size_t maxSize) : maxSize_(maxSize) {
    if (maxSize_ == 0) throw std::invalid_argument("NACK history size must not be 0");
}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&) {
    std::lock_guard lock(mutex_);
    for (const auto& m : messages) {
        if (!m || m->type != Message::Binary) continue;
        const auto* data = reinterpret_cast<const uint8_t*>(m->data());
        if (rtp::IsRtcp(data, m->size())) continue;
        auto info = rtp::ParseRtp(data, m->size());
        if (!info) continue;
        const uint64_t key = Key(info->ssrc, info->seq);
        if (history_.insert_or_assign(key, m).second) order_.push_back(key);
        while (order_.size() > maxSize_) {
            history_.erase(order_.front());
            order_.pop_front();
        }
    }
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
            for (uint16_t seq : seqs) {
                auto it = history_.find(Key(mediaSsrc, seq));
                if (it == history_.end()) continue;
                resend.push_back(it->second);
                ++retransmitted_;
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
