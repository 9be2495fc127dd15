#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace RTC {

// Whether an RTP payload (RFC 6184 packetization) begins an IDR picture: a single IDR NAL unit,
// an STAP-A holding one (and well formed to its end), or the start fragment of an FU-A/FU-B of
// an IDR.
bool H264PayloadStartsIdr(const uint8_t* payload, size_t size);

// Holds back a subscriber's H.264 packets until an IDR picture begins, then releases that
// picture's packets (SPS/PPS sent with the IDR's timestamp included) at once, and stays open
// until Reset. While closed it keeps only the packets of the latest picture, within the limits.
// Thread safe; the open gate costs one flag read and no lock.
class H264KeyframeGate {
public:
    enum class PushAction { Closed = 0, Opened = 1, Open = 2 };
    struct PushResult {
        PushAction action = PushAction::Closed;
        uint64_t dropped = 0;                       // packets discarded by this call
        std::vector<std::vector<uint8_t>> packets;  // Opened: oldest first, the pushed one last
    };

    H264KeyframeGate(size_t max_packets, size_t max_bytes);

    bool IsOpen() const { return open.load(std::memory_order_acquire); }
    // `data` is the whole RTP packet; `starts_idr` tells whether its payload begins an IDR.
    PushResult Push(uint32_t timestamp, const uint8_t* data, size_t size, bool starts_idr);
    void Reset();
    // Discards the held packets; the caller holds `mutex`.
    void ClearBuffer();

private:
    const size_t max_packets;
    const size_t max_bytes;
    std::atomic<bool> open{false};
    std::mutex mutex;
    bool anchored = false;                     // guarded by mutex
    uint32_t anchor_timestamp = 0;             // guarded by mutex
    size_t buffered_bytes = 0;                 // guarded by mutex
    std::vector<std::vector<uint8_t>> buffered;  // guarded by mutex
};

}  // namespace RTC
