#pragma once

#include <functional>

#include "rtc/MediaHandler.h"

namespace rtc {

// Calls back when the remote receiver asks for a keyframe (RTCP PLI, or FIR). Packets pass on.
class PliHandler : public MediaHandler {
public:
    explicit PliHandler(std::function<void()> onPli);

    void incoming(message_vector& messages, const message_callback& send) override;
    // Outgoing packets pass untouched.
    bool outgoingInPlace(const byte*, size_t, const message_callback&) override { return true; }

private:
    const std::function<void()> onPli_;
};

}  // namespace rtc
