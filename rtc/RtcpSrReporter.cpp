/*
 * Counts the RTP packets sent for one SSRC and, about once a second, sends a sender report that
 * ties the RTP clock to wall-clock time. The outgoing entry points pass their data to count() and
 * then ask dueReport() under the same lock and with the same `now`. There is no timer, so a report
 * needs an outgoing call to trigger it. It leaves through the send callback after mutex_ is
 * released, while the packets themselves stay unchanged.
 */
#include "rtc/RtcpSrReporter.h"

#include <optional>

#include "common/RtpHeader.h"
#include "rtc/Rtp.h"

namespace rtc {
namespace {

constexpr auto kReportInterval = std::chrono::seconds(1);
// Seconds from 1900 (NTP) to 1970 (Unix).
constexpr uint64_t kNtpUnixOffset = 2208988800ULL;

uint64_t NtpNow() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    const uint64_t sec = static_cast<uint64_t>(us / 1000000) + kNtpUnixOffset;
    // The fraction is in units of 1/2^32 s: 500000 us give 0x80000000. The remainder is below
    // 2^20, so the shift fits in 64 bits.
    const uint64_t frac = (static_cast<uint64_t>(us % 1000000) << 32) / 1000000;
    return sec << 32 | frac;
}

}  // namespace

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig(std::move(config)) {}

void RtcpSrReporter::count(const uint8_t* data, size_t size, const Common::RtpHeader* rtp,
                           std::chrono::steady_clock::time_point now) {
    if (rtp::IsRtcp(data, size)) return;
    std::optional<Common::RtpHeader> parsed;
    if (!rtp) {
        parsed = Common::RtpHeader::Parse({data, size});
        if (!parsed) return;
        rtp = &*parsed;
    }
    // Packets of another stream on the same chain would falsify the counts and the timestamp,
    // which describe rtpConfig->ssrc alone.
    if (rtp->ssrc != rtpConfig->ssrc) return;
    ++packets_;
    octets_ += static_cast<uint32_t>(size - rtp->headerSize);
    lastTimestamp_ = rtp->timestamp;
    lastTimestampTime_ = now;
    sentAny_ = true;
}

message_ptr RtcpSrReporter::dueReport(std::chrono::steady_clock::time_point now) {
    // needsReport_ skips the wait but not the sentAny_ check: before the first counted packet
    // there is no timestamp to advance, and the request stays set until there is one.
    if (!sentAny_ || (!needsReport_ && now - lastReport_ < kReportInterval)) return nullptr;
    lastReport_ = now;
    needsReport_ = false;
    return buildReport(now);
}

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback& send) {
    const auto now = std::chrono::steady_clock::now();
    message_ptr report;
    {
        std::lock_guard lock(mutex_);
        for (const auto& m : messages)
            if (m && m->type == Message::Binary)
                count(reinterpret_cast<const uint8_t*>(m->data()), m->size(), nullptr, now);
        report = dueReport(now);
    }
    if (report && send) send(report);
}

bool RtcpSrReporter::outgoingInPlace(const byte* data, size_t size, const message_callback& send) {
    return countInPlace(data, size, nullptr, send);
}

bool RtcpSrReporter::outgoingRtpInPlace(const byte* data, size_t size,
                                        const Common::RtpHeader& rtp,
                                        const message_callback& send) {
    return countInPlace(data, size, &rtp, send);
}

bool RtcpSrReporter::countInPlace(const byte* data, size_t size, const Common::RtpHeader* rtp,
                                  const message_callback& send) {
    const auto now = std::chrono::steady_clock::now();
    message_ptr report;  // about once a second: the only allocation here
    {
        std::lock_guard lock(mutex_);
        count(reinterpret_cast<const uint8_t*>(data), size, rtp, now);
        report = dueReport(now);
    }
    if (report && send) send(report);
    return true;
}

message_ptr RtcpSrReporter::buildReport(std::chrono::steady_clock::time_point now) {
    // The RTP time of the report is the last sent timestamp advanced by the time since.
    const auto elapsedUs =
        std::chrono::duration_cast<std::chrono::microseconds>(now - lastTimestampTime_).count();
    // At a clock rate of 90000, 20 ms add 20000 * 90000 / 1000000 = 1800 ticks. The product is
    // taken in 64 bits because one second already gives 90000000000; the result wraps modulo 2^32,
    // as RTP timestamps do.
    const uint32_t rtpTime = lastTimestamp_ + static_cast<uint32_t>(uint64_t(elapsedUs) *
                                                                    rtpConfig->clockRate / 1000000);
    const uint64_t ntp = NtpNow();
    std::vector<uint8_t> sr(28);
    sr[0] = 0x80;
    sr[1] = 200;
    // The length field holds the number of 32-bit words minus one: 28 bytes give 6. The SDES
    // appended below is an RTCP packet of its own and is not included.
    rtp::Put16(&sr[2], 6);
    rtp::Put32(&sr[4], rtpConfig->ssrc);
    rtp::Put32(&sr[8], static_cast<uint32_t>(ntp >> 32));
    rtp::Put32(&sr[12], static_cast<uint32_t>(ntp));
    rtp::Put32(&sr[16], rtpTime);
    rtp::Put32(&sr[20], packets_);
    rtp::Put32(&sr[24], octets_);
    const auto sdes = rtp::BuildSdesCname(rtpConfig->ssrc, rtpConfig->cname);
    sr.insert(sr.end(), sdes.begin(), sdes.end());
    lastReportedTimestamp_ = rtpTime;
    return make_message(reinterpret_cast<const byte*>(sr.data()), sr.size());
}

void RtcpSrReporter::setNeedsToReport() {
    std::lock_guard lock(mutex_);
    // Nothing is sent from here; the next outgoing call picks the flag up, and dueReport() clears
    // it.
    needsReport_ = true;
}

uint32_t RtcpSrReporter::lastReportedTimestamp() const {
    std::lock_guard lock(mutex_);
    return lastReportedTimestamp_;
}

uint32_t RtcpSrReporter::packetCount() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

uint32_t RtcpSrReporter::octetCount() const {
    std::lock_guard lock(mutex_);
    return octets_;
}

}  // namespace rtc
