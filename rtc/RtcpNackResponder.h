#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "rtc/MediaHandler.h"

namespace rtc {

// Keeps the last `maxSize` RTP packets the track sent and sends again those a generic NACK
// from the receiver names. Packets no longer in the history are not answered.
//
// The history is bounded whatever the track sends: slot = sequence number mod `maxSize`, each
// slot a fixed buffer of `MaxKeptPacketSize` bytes in one block reserved at construction, so
// keeping a packet allocates nothing and the history never holds more than
// `maxSize * MaxKeptPacketSize` bytes. A packet larger than that is not kept (a retransmission
// of it would not cross a common path anyway).
//
// What one receiver can make the peer send is bounded too: a NACK names each packet once
// however often its entries repeat it, at most `maxPerNack` packets are sent again for one
// incoming RTCP packet, and at most `maxPerSecond` per second (a bucket holding one second's
// worth); a lookup is one slot, so the cost of a NACK is linear in its size and small.
class RtcpNackResponder : public MediaHandler {
public:
    static constexpr size_t DefaultMaxSize = 512;
    // The largest packet kept: a 1,500-byte path MTU less the IPv6 and UDP headers (48) and
    // room for the SRTP authentication tag (16).
    static constexpr size_t MaxKeptPacketSize = 1500 - 48 - 16;
    static constexpr unsigned DefaultMaxPerNack = 32;
    static constexpr unsigned DefaultMaxPerSecond = 500;

    struct Limits {
        unsigned maxPerNack = DefaultMaxPerNack;      // at least 1
        unsigned maxPerSecond = DefaultMaxPerSecond;  // 0: no limit per second
    };

    explicit RtcpNackResponder(size_t maxSize = DefaultMaxSize);
    RtcpNackResponder(size_t maxSize, Limits limits);

    void incoming(message_vector& messages, const message_callback& send) override;
    void outgoing(message_vector& messages, const message_callback& send) override;
    bool outgoingInPlace(const byte* data, size_t size, const message_callback& send) override;
    bool outgoingRtpInPlace(const byte* data, size_t size, const Common::RtpHeader& rtp,
                            const message_callback& send) override;

    // Packets answered from the history so far.
    uint64_t retransmitted() const;
    // Requested packets found in the history but not sent because of the caps.
    uint64_t refused() const;
    // Bytes reserved for the history: the most it ever holds.
    size_t historyCapacityBytes() const { return ring_.size() * MaxKeptPacketSize; }

private:
    struct Slot {
        uint32_t ssrc = 0;
        uint16_t seq = 0;
        uint16_t size = 0;
        bool used = false;
        uint32_t answeredIn = 0;  // the NACK round that last answered this slot
    };

    // Copies one sent packet into its slot; the caller holds mutex_. `rtp`: its header, when
    // the sender has read it already.
    void keep(const byte* data, size_t size, const Common::RtpHeader* rtp);
    // Tops the bucket up for the time passed; the caller holds mutex_.
    void refill();

    const Limits limits_;
    mutable std::mutex mutex_;
    std::vector<Slot> ring_;            // maxSize slots, guarded by mutex_
    std::unique_ptr<byte[]> storage_;   // maxSize * MaxKeptPacketSize bytes, guarded by mutex_
    uint32_t round_ = 0;                // guarded by mutex_
    double tokens_ = 0;                 // guarded by mutex_
    std::chrono::steady_clock::time_point refilled_;  // guarded by mutex_
    uint64_t retransmitted_ = 0;        // guarded by mutex_
    uint64_t refused_ = 0;              // guarded by mutex_
};

}  // namespace rtc
