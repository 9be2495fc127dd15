#pragma once

#include <deque>
#include <mutex>
#include <unordered_map>

#include "rtc/MediaHandler.h"

namespace rtc {

// Keeps the last `maxSize` RTP packets the track sent and sends again those a generic NACK
// from the receiver names. Packets no longer in the history are not answered.
class RtcpNackResponder : public MediaHandler {
public:
    static constexpr size_t DefaultMaxSize = 512;

    explicit RtcpNackResponder(size_t maxSize = DefaultMaxSize);

    void incoming(message_vector& messages, const message_callback& send) override;
    void outgoing(message_vector& messages, const message_callback& send) override;

    // Packets answered from the history so far.
    uint64_t retransmitted() const;

private:
    const size_t maxSize_;
    mutable std::mutex mutex_;
    std::unordered_map<uint64_t, message_ptr> history_;  // ssrc << 16 | seq, guarded by mutex_
    std::deque<uint64_t> order_;                         // guarded by mutex_
    uint64_t retransmitted_ = 0;                         // guarded by mutex_
};

}  // namespace rtc
