#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "rtc/MediaHandler.h"
#include "rtc/RtpPacketizationConfig.h"

namespace rtc {

// Counts the RTP packets a track sends with the configured SSRC and sends an RTCP sender
// report (with an SDES CNAME) about once a second, ahead of the packet that makes it due.
class RtcpSrReporter : public MediaHandler {
public:
    explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> rtpConfig);

    void outgoing(message_vector& messages, const message_callback& send) override;
    bool outgoingInPlace(const byte* data, size_t size, const message_callback& send) override;
    bool outgoingRtpInPlace(const byte* data, size_t size, const Common::RtpHeader& rtp,
                            const message_callback& send) override;

    // The next outgoing packet sends a report whatever the interval.
    void setNeedsToReport();
    uint32_t lastReportedTimestamp() const;
    uint32_t packetCount() const;
    uint32_t octetCount() const;

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

private:
    // Counts one sent packet; the caller holds mutex_. `rtp`: its header, when the sender has
    // read it already.
    void count(const uint8_t* data, size_t size, const Common::RtpHeader* rtp,
               std::chrono::steady_clock::time_point now);
    // Counts one packet and sends the report when one is due.
    bool countInPlace(const byte* data, size_t size, const Common::RtpHeader* rtp,
                      const message_callback& send);
    // The report when one is due (the caller holds mutex_), else null.
    message_ptr dueReport(std::chrono::steady_clock::time_point now);
    message_ptr buildReport(std::chrono::steady_clock::time_point now);

    mutable std::mutex mutex_;
    uint32_t packets_ = 0;                                     // guarded by mutex_
    uint32_t octets_ = 0;                                      // guarded by mutex_
    uint32_t lastTimestamp_ = 0;                               // guarded by mutex_
    std::chrono::steady_clock::time_point lastTimestampTime_;  // guarded by mutex_
    std::chrono::steady_clock::time_point lastReport_;         // guarded by mutex_
    uint32_t lastReportedTimestamp_ = 0;                       // guarded by mutex_
    bool needsReport_ = false;                                 // guarded by mutex_
    bool sentAny_ = false;                                     // guarded by mutex_
};

}  // namespace rtc
