/*
 * Copies outgoing RTP packets into a ring indexed by sequence number and, when an incoming RTCP
 * packet carries a generic NACK, looks up the packets it names and hands them to the send callback
 * again. The outgoing entry points all end in keep(), which overwrites what the slot held.
 * incoming() spends from a budget per datagram and from a token bucket that refill() tops up by
 * elapsed time. Ring, storage, bucket and counters share one mutex.
 */
#include "rtc/RtcpNackResponder.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "common/RtpHeader.h"
#include "rtc/Rtp.h"

namespace rtc {

RtcpNackResponder::RtcpNackResponder(size_t maxSize) : RtcpNackResponder(maxSize, Limits{}) {}

// maxPerNack is raised to at least 1, so a zero there does not switch retransmission off, while a
// zero maxPerSecond is kept and means no rate cap.
RtcpNackResponder::RtcpNackResponder(size_t maxSize, Limits limits)
    : limits_{std::max(1u, limits.maxPerNack), limits.maxPerSecond},
      refilled_(std::chrono::steady_clock::now()) {
    if (maxSize == 0) throw std::invalid_argument("NACK history size must not be 0");
    if (maxSize > 65536) maxSize = 65536;  // one slot per sequence number at most
    ring_.resize(maxSize);
    // Not value-initialised: the pages are touched only as packets fill them.
    storage_.reset(new byte[maxSize * MaxKeptPacketSize]);
    // The bucket starts full, so a NACK right after construction can already use one second's
    // worth.
    tokens_ = limits_.maxPerSecond;
}

void RtcpNackResponder::keep(const byte* data, size_t size, const Common::RtpHeader* info) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (rtp::IsRtcp(bytes, size)) return;
    std::optional<Common::RtpHeader> parsed;
    if (!info) {
        parsed = Common::RtpHeader::Parse({bytes, size});
        if (!parsed) return;
        info = &*parsed;
    }
    // With 512 slots, sequence numbers 1000 and 1512 both map to slot 488 and the later packet
    // replaces the earlier. The slot therefore stores the full number, which is compared again on
    // lookup.
    Slot& slot = ring_[info->seq % ring_.size()];
    if (size > MaxKeptPacketSize) {
        // An older packet of this sequence number must not be answered in its place.
        slot.used = false;
        return;
    }
    slot.ssrc = info->ssrc;
    slot.seq = info->seq;
    slot.size = static_cast<uint16_t>(size);
    slot.used = true;
    std::memcpy(storage_.get() + (&slot - ring_.data()) * MaxKeptPacketSize, data, size);
}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&) {
    std::lock_guard lock(mutex_);
    for (const auto& m : messages)
        if (m && m->type == Message::Binary) keep(m->data(), m->size(), nullptr);
}

bool RtcpNackResponder::outgoingInPlace(const byte* data, size_t size, const message_callback&) {
    std::lock_guard lock(mutex_);
    keep(data, size, nullptr);
    return true;
}

bool RtcpNackResponder::outgoingRtpInPlace(const byte* data, size_t size,
                                           const Common::RtpHeader& rtp,
                                           const message_callback&) {
    std::lock_guard lock(mutex_);
    keep(data, size, &rtp);
    return true;
}

void RtcpNackResponder::refill() {
    if (limits_.maxPerSecond == 0) return;
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - refilled_).count();
    refilled_ = now;
    // At 500 per second, 0.1 s since the last refill adds 50 tokens; the cap stops a long quiet
    // time from saving up more than one second's worth.
    tokens_ = std::min<double>(limits_.maxPerSecond, tokens_ + seconds * limits_.maxPerSecond);
}

void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send) {
    std::vector<message_ptr> resend;
    for (const auto& m : messages) {
        if (!m || m->type != Message::Binary) continue;
        const auto* data = reinterpret_cast<const uint8_t*>(m->data());
        if (!rtp::IsRtcp(data, m->size())) continue;
        bool started = false;
        unsigned budget = 0;  // retransmissions this RTCP packet may still cause
        rtp::ForEachRtcp(data, m->size(), [&](uint8_t type, uint8_t, const uint8_t* p, size_t n) {
            // header(4) sender(4) media(4) then FCI entries of PID(2) BLP(2).
            if (type != 205 || n < 12 || (p[0] & 0x1f) != 1) return;
            const uint32_t mediaSsrc = rtp::Get32(p + 8);
            std::lock_guard lock(mutex_);
            // The first NACK block of a datagram opens the round; later blocks in the same
            // datagram share its budget and its duplicate check.
            if (!started) {
                started = true;
                ++round_;
                refill();
                // The cast below drops the fraction: 0.9 tokens give a budget of 0, and the
                // remainder stays in the bucket for a later round.
                budget = limits_.maxPerNack;
                if (limits_.maxPerSecond != 0)
                    budget = std::min<unsigned>(budget, static_cast<unsigned>(tokens_));
                resend.reserve(budget);
            }
            const auto answer = [&](uint16_t seq) {
                Slot& slot = ring_[seq % ring_.size()];
                // An empty slot, one reused by another sequence number, or one holding a different
                // SSRC is skipped without counting as refused.
                if (!slot.used || slot.seq != seq || slot.ssrc != mediaSsrc) return;
                if (slot.answeredIn == round_) return;  // named again in this NACK
                // Marked before the budget check, so a packet named twice raises refused_ at most
                // once per round.
                slot.answeredIn = round_;
                if (budget == 0) {
                    ++refused_;
                    return;
                }
                --budget;
                if (limits_.maxPerSecond != 0) tokens_ -= 1;
                const byte* packet = storage_.get() + (&slot - ring_.data()) * MaxKeptPacketSize;
                resend.push_back(make_message(packet, slot.size));
                ++retransmitted_;
            };
            for (size_t pos = 12; pos + 4 <= n; pos += 4) {
                const uint16_t pid = rtp::Get16(p + pos);
                const uint16_t blp = rtp::Get16(p + pos + 2);
                // PID 100 with BLP 0x0005 asks for 100, 101 and 103, as bit 0 stands for PID + 1.
                // The cast wraps, so the packet after 65535 is 0.
                answer(pid);
                for (int bit = 0; bit < 16; ++bit)
                    if (blp & (1u << bit)) answer(static_cast<uint16_t>(pid + bit + 1));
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

uint64_t RtcpNackResponder::refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

}  // namespace rtc
