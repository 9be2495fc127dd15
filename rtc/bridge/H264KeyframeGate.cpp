/*
 * Tells whether an RTP payload begins an IDR picture, and buffers packets until one does. The
 * caller passes the test's answer to Push as `starts_idr`. While closed, Push stores copies under
 * `mutex` for one RTP timestamp at a time and hands them all over with the flagged packet. After
 * that the atomic `open` alone decides, until Reset.
 */
#include "rtc/bridge/H264KeyframeGate.h"

namespace RTC {

namespace {
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;
constexpr uint8_t kFuB = 29;
}  // namespace

bool H264PayloadStartsIdr(const uint8_t* payload, size_t size) {
    if (!payload || size == 0) return false;
    const uint8_t type = payload[0] & 0x1F;
    if (type == kNalIdr) return true;
    if (type == kStapA) {
        if (size < 3) return false;
        bool idr = false;
        size_t offset = 1;
        while (true) {
            const size_t unit = (size_t{payload[offset]} << 8) | payload[offset + 1];
            const size_t begin = offset + 2;
            // A zero length or one past the end rejects the whole payload, even after an IDR was
            // found. With size 10 and offset 1, a unit of 7 ends exactly at 10 and passes, while 8
            // fails.
            if (unit == 0 || begin + unit > size) return false;
            if ((payload[begin] & 0x1F) == kNalIdr) idr = true;
            offset = begin + unit;
            if (size - offset < 2) break;
        }
        return idr && offset == size;
    }
    if ((type == kFuA && size >= 3) || (type == kFuB && size >= 5)) {
        // The second byte holds the start bit and the NAL type, so 0x85 begins an IDR and 0x05
        // continues one.
        return (payload[1] & 0x80) != 0 && (payload[1] & 0x1F) == kNalIdr;
    }
    return false;
}

H264KeyframeGate::H264KeyframeGate(size_t max_packets, size_t max_bytes)
    : max_packets(max_packets), max_bytes(max_bytes) {}

H264KeyframeGate::PushResult H264KeyframeGate::Push(uint32_t timestamp, const uint8_t* data,
                                                    size_t size, bool starts_idr) {
    PushResult result;
    if (IsOpen()) {
        result.action = PushAction::Open;
        return result;
    }
    std::lock_guard lock(mutex);
    // Another thread may have opened the gate before this one got the lock; buffering now would
    // strand the packet.
    if (open.load(std::memory_order_relaxed)) {
        result.action = PushAction::Open;
        return result;
    }
    const size_t held = buffered.size();
    if (!data || size == 0) {
        result.dropped = held;
        ClearBuffer();
        anchored = false;
        return result;
    }
    if (max_packets == 0 || size > max_bytes) {
        result.dropped = held + 1;
        ClearBuffer();
        anchored = false;
        return result;
    }
    if (!anchored || timestamp != anchor_timestamp) {
        result.dropped += buffered.size();
        ClearBuffer();
        anchor_timestamp = timestamp;
        anchored = true;
    }
    // Over a limit the held packets go but the new one stays: the checks above ensure that it fits
    // alone.
    if (buffered.size() >= max_packets || buffered_bytes + size > max_bytes) {
        result.dropped += buffered.size();
        ClearBuffer();
    }
    buffered.emplace_back(data, data + size);
    buffered_bytes += size;
    if (starts_idr) {
        result.packets = std::move(buffered);
        buffered.clear();
        buffered_bytes = 0;
        anchored = false;
        open.store(true, std::memory_order_release);
        result.action = PushAction::Opened;
    }
    return result;
}

void H264KeyframeGate::Reset() {
    std::lock_guard lock(mutex);
    open.store(false, std::memory_order_release);
    ClearBuffer();
    anchored = false;
}

void H264KeyframeGate::ClearBuffer() {
    buffered.clear();
    buffered_bytes = 0;
}

}  // namespace RTC
