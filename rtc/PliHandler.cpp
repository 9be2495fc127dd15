#include "rtc/PliHandler.h"

#include "rtc/Rtp.h"

namespace rtc {

PliHandler::PliHandler(std::function<void()> onPli) : onPli_(std::move(onPli)) {}

void PliHandler::incoming(message_vector& messages, const message_callback&) {
    int requests = 0;
    for (const auto& m : messages) {
        if (!m || m->type != Message::Binary) continue;
        const auto* data = reinterpret_cast<const uint8_t*>(m->data());
        if (!rtp::IsRtcp(data, m->size())) continue;
        rtp::ForEachRtcp(data, m->size(), [&](uint8_t type, uint8_t fmt, const uint8_t*, size_t) {
            if (type == 206 && (fmt == 1 || fmt == 4)) ++requests;
        });
    }
    // One call per datagram set: a compound packet with PLI and FIR is one request.
    if (requests > 0 && onPli_) onPli_();
}

}  // namespace rtc
