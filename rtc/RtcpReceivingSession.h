#pragma once

#include <chrono>
#include <mutex>

#include "rtc/MediaHandler.h"

namespace rtc {

// The receiving side of one incoming RTP stream: follows its sequence numbers, sends receiver
// reports (with REMB when a bitrate was requested) about once a second, and sends the PLI
// of requestKeyframe. A keyframe requested before the first packet is sent with that packet,
// when the sender's SSRC is known.
class RtcpReceivingSession : public MediaHandler {
public:
    RtcpReceivingSession();

    void incoming(message_vector& messages, const message_callback& send) override;
    // Outgoing packets pass untouched.
    bool outgoingInPlace(const byte*, size_t, const message_callback&) override { return true; }
    bool requestKeyframe(const message_callback& send) override;
    bool requestBitrate(unsigned int bitrate, const message_callback& send) override;

    uint32_t remoteSsrc() const;
    uint64_t receivedPackets() const;

private:
    void onRtp(const uint8_t* data, size_t size, std::chrono::steady_clock::time_point now);
    void onSenderReport(const uint8_t* packet, size_t size,
                        std::chrono::steady_clock::time_point now);
    std::vector<uint8_t> buildReceiverReport(std::chrono::steady_clock::time_point now) const;
    message_ptr compound(const std::vector<uint8_t>& feedback,
                         std::chrono::steady_clock::time_point now);

    const uint32_t localSsrc_;
    mutable std::mutex mutex_;
    // All below guarded by mutex_.
    uint32_t remoteSsrc_ = 0;
    bool started_ = false;
    uint16_t maxSeq_ = 0;
    uint32_t cycles_ = 0;
    uint16_t baseSeq_ = 0;
    uint64_t received_ = 0;
    uint64_t expectedPrior_ = 0;
    uint64_t receivedPrior_ = 0;
    uint32_t lastSr_ = 0;
    std::chrono::steady_clock::time_point lastSrTime_;
    std::chrono::steady_clock::time_point lastReport_;
    bool pendingPli_ = false;
    unsigned int bitrate_ = 0;
};

}  // namespace rtc
