/*
 * Follows one incoming RTP stream and answers it with RTCP. incoming() passes RTP packets to
 * onRtp(), which keeps the sequence counters, and sender reports to onSenderReport(), which notes
 * their time for the echo in our reports. What is sent goes through compound(), which puts a
 * receiver report in front and closes the loss interval. There is no timer: periodic reports wait
 * for an arriving packet. Messages are built under mutex_ and sent after it is released.
 */
#include "rtc/RtcpReceivingSession.h"

#include <algorithm>
#include <random>

#include "common/RtpHeader.h"
#include "rtc/Rtp.h"

namespace rtc {
namespace {

constexpr auto kReportInterval = std::chrono::seconds(1);

uint32_t RandomSsrc() {
    // The low bit is forced on so that the result is never 0, the value this class uses for an
    // SSRC not known yet.
    std::random_device rd;
    return rd() | 1u;
}

}  // namespace

RtcpReceivingSession::RtcpReceivingSession() : localSsrc_(RandomSsrc()) {}

void RtcpReceivingSession::incoming(message_vector& messages, const message_callback& send) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<message_ptr> out;
    for (const auto& m : messages) {
        if (!m || m->type != Message::Binary) continue;
        const auto* data = reinterpret_cast<const uint8_t*>(m->data());
        if (rtp::IsRtcp(data, m->size())) {
            rtp::ForEachRtcp(data, m->size(),
                             [&](uint8_t type, uint8_t, const uint8_t* p, size_t n) {
                                 if (type == 200) onSenderReport(p, n, now);
                             });
            continue;
        }
        std::lock_guard lock(mutex_);
        onRtp(data, m->size(), now);
        // remoteSsrc_ is still 0 here if the first packet did not parse; the request then waits
        // for the next one.
        if (pendingPli_ && remoteSsrc_ != 0) {
            out.push_back(compound(rtp::BuildPli(localSsrc_, remoteSsrc_), now));
            pendingPli_ = false;
        }
        if (started_ && now - lastReport_ >= kReportInterval) {
            std::vector<uint8_t> extra;
            if (bitrate_ > 0) extra = rtp::BuildRemb(localSsrc_, remoteSsrc_, bitrate_);
            out.push_back(compound(extra, now));
            lastReport_ = now;
        }
    }
    if (send)
        for (auto& m : out) send(m);
}

void RtcpReceivingSession::onRtp(const uint8_t* data, size_t size,
                                 std::chrono::steady_clock::time_point now) {
    auto info = Common::RtpHeader::Parse({data, size});
    if (!info) return;
    if (!started_ || info->ssrc != remoteSsrc_) {
        // A new stream (or a new SSRC of the same sender) restarts the statistics.
        remoteSsrc_ = info->ssrc;
        started_ = true;
        baseSeq_ = maxSeq_ = info->seq;
        cycles_ = 0;
        received_ = expectedPrior_ = receivedPrior_ = 0;
        lastReport_ = now;
    } else {
        // The difference modulo 65536 tells newer from late: from 65534 to 2 it is 4, so the
        // number moved forward and wrapped, and cycles_ grows by 65536. A late packet gives 0x8000
        // or more and leaves the maximum alone.
        const uint16_t delta = static_cast<uint16_t>(info->seq - maxSeq_);
        if (delta != 0 && delta < 0x8000) {
            if (info->seq < maxSeq_) cycles_ += 0x10000;
            maxSeq_ = info->seq;
        }
    }
    // Late and duplicate packets count too, so received_ can exceed the number expected and the
    // loss can turn negative.
    ++received_;
}

void RtcpReceivingSession::onSenderReport(const uint8_t* packet, size_t size,
                                          std::chrono::steady_clock::time_point now) {
    if (size < 28) return;
    std::lock_guard lock(mutex_);
    // Before the first RTP packet there is no SSRC to compare with, so a report from any sender is
    // taken.
    if (remoteSsrc_ != 0 && rtp::Get32(packet + 4) != remoteSsrc_) return;
    // The middle 32 bits of the NTP time, echoed as LSR in our reports.
    lastSr_ = rtp::Get32(packet + 10);
    lastSrTime_ = now;
}

std::vector<uint8_t> RtcpReceivingSession::buildReceiverReport(
    std::chrono::steady_clock::time_point now) const {
    std::vector<uint8_t> rr(started_ ? 32 : 8, 0);
    rr[0] = 0x80 | (started_ ? 1 : 0);
    rr[1] = 201;
    rtp::Put16(&rr[2], static_cast<uint16_t>(rr.size() / 4 - 1));
    rtp::Put32(&rr[4], localSsrc_);
    if (!started_) return rr;
    const uint64_t extendedMax = uint64_t(cycles_) + maxSeq_;
    const uint64_t expected = extendedMax - baseSeq_ + 1;
    const int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(received_);
    const uint64_t expectedInterval = expected - expectedPrior_;
    const uint64_t receivedInterval = received_ - receivedPrior_;
    uint8_t fraction = 0;
    // Loss since the previous report in units of 1/256: 100 expected and 95 received give 5 * 256
    // / 100 = 12. A new maximum comes with a received packet, so the quotient stays below 256 and
    // fits the byte. If duplicates make up for the losses, the fraction is 0.
    if (expectedInterval > 0 && receivedInterval < expectedInterval)
        fraction =
            static_cast<uint8_t>(((expectedInterval - receivedInterval) << 8) / expectedInterval);
    // The field is 24 bits and signed; clamping keeps a large value from wrapping into the wrong
    // sign.
    const int32_t cumulative = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7fffff));
    rtp::Put32(&rr[8], remoteSsrc_);
    rr[12] = fraction;
    rr[13] = static_cast<uint8_t>(cumulative >> 16);
    rr[14] = static_cast<uint8_t>(cumulative >> 8);
    rr[15] = static_cast<uint8_t>(cumulative);
    rtp::Put32(&rr[16], static_cast<uint32_t>(extendedMax));
    rtp::Put32(&rr[20], 0);  // jitter: not measured
    rtp::Put32(&rr[24], lastSr_);
    uint32_t dlsr = 0;
    if (lastSr_ != 0) {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(now - lastSrTime_).count();
        // DLSR counts in 1/65536 s: half a second is 500000 us and gives 32768.
        dlsr = static_cast<uint32_t>(uint64_t(us) * 65536 / 1000000);
    }
    rtp::Put32(&rr[28], dlsr);
    return rr;
}

message_ptr RtcpReceivingSession::compound(const std::vector<uint8_t>& feedback,
                                           std::chrono::steady_clock::time_point now) {
    // Feedback travels in a compound packet that starts with a report (RFC 4585), as no
    // reduced-size RTCP is negotiated.
    std::vector<uint8_t> out = buildReceiverReport(now);
    out.insert(out.end(), feedback.begin(), feedback.end());
    // The interval closes after the report is built; done earlier, the fraction lost would come
    // out as 0. PLI and REMB messages pass here too, so they also shorten the interval the next
    // report covers.
    expectedPrior_ = uint64_t(cycles_) + maxSeq_ - baseSeq_ + 1;
    receivedPrior_ = received_;
    return make_message(reinterpret_cast<const byte*>(out.data()), out.size());
}

bool RtcpReceivingSession::requestKeyframe(const message_callback& send) {
    message_ptr pli;
    {
        std::lock_guard lock(mutex_);
        // There is no stream to name yet: incoming() sends the PLI later, and repeated requests
        // until then collapse into one.
        if (remoteSsrc_ == 0) {
            pendingPli_ = true;
            return true;
        }
        pli = compound(rtp::BuildPli(localSsrc_, remoteSsrc_), std::chrono::steady_clock::now());
    }
    if (send) send(pli);
    return true;
}

bool RtcpReceivingSession::requestBitrate(unsigned int bitrate, const message_callback& send) {
    message_ptr remb;
    {
        std::lock_guard lock(mutex_);
        // Stored before the SSRC check, so a bitrate set early still goes out with the periodic
        // reports; 0 stops the repeats there.
        bitrate_ = bitrate;
        if (remoteSsrc_ == 0) return true;
        remb = compound(rtp::BuildRemb(localSsrc_, remoteSsrc_, bitrate),
                        std::chrono::steady_clock::now());
    }
    if (send) send(remb);
    return true;
}

uint32_t RtcpReceivingSession::remoteSsrc() const {
    std::lock_guard lock(mutex_);
    return remoteSsrc_;
}

uint64_t RtcpReceivingSession::receivedPackets() const {
    std::lock_guard lock(mutex_);
    return received_;
}

}  // namespace rtc
