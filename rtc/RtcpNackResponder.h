#pragma once

#include <mutex>
#include <vector>

#include "rtc/MediaHandler.h"

namespace rtc {

// Keeps the last `maxSize` RTP packets the track sent and sends again those a generic NACK
// from the receiver names. Packets no longer in the history are not answered. The history is a
// ring of buffers that fill once and are then reused: keeping a packet allocates nothing once
// the ring has gone round (answering a NACK copies the packet out).
class RtcpNackResponder : public MediaHandler {
public:
    static constexpr size_t DefaultMaxSize = 512;

    explicit RtcpNackResponder(size_t maxSize = DefaultMaxSize);

    void incoming(message_vector& messages, const message_callback& send) override;
    void outgoing(message_vector& messages, const message_callback& send) override;
    bool outgoingInPlace(const byte* data, size_t size, const message_callback& send) override;

    // Packets answered from the history so far.
    uint64_t retransmitted() const;

private:
    struct Slot {
        uint64_t key = 0;  // ssrc << 16 | seq
        bool used = false;
        binary packet;
    };

    // Copies one sent packet into the ring; the caller holds mutex_.
    void keep(const byte* data, size_t size);

    mutable std::mutex mutex_;
    std::vector<Slot> ring_;      // maxSize slots, guarded by mutex_
    size_t next_ = 0;             // the slot the next packet takes, guarded by mutex_
    uint64_t retransmitted_ = 0;  // guarded by mutex_
};

}  // namespace rtc
