// Decrypted RTP/RTCP from a remote peer through the receiving handlers of a track's chain.
#include <cstdint>
#include <memory>

#include "common/RtpHeader.h"
#include "rtc/PliHandler.h"
#include "rtc/RtcpNackResponder.h"
#include "rtc/RtcpReceivingSession.h"
#include "rtc/Rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // History filled with a few packets so that NACKs find something to resend.
    static auto nack = [] {
        auto n = std::make_shared<rtc::RtcpNackResponder>(16);
        for (uint16_t seq = 0; seq < 16; ++seq) {
            uint8_t p[12] = {0x80, 96, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 0, 0, 0, 0, 7};
            rtc::message_vector v{rtc::make_message(reinterpret_cast<const std::byte*>(p), 12)};
            n->outgoing(v, nullptr);
        }
        return n;
    }();
    auto session = std::make_shared<rtc::RtcpReceivingSession>();
    auto pli = std::make_shared<rtc::PliHandler>([] {});
    size_t sent = 0;
    rtc::message_callback send = [&](rtc::message_ptr m) { sent += m->size(); };

    rtc::message_vector messages{rtc::make_message(reinterpret_cast<const std::byte*>(data), size)};
    nack->incoming(messages, send);
    session->incoming(messages, send);
    session->requestKeyframe(send);
    pli->incoming(messages, send);
    (void)Common::RtpHeader::Parse({data, size});
    (void)rtc::rtp::IsRtcp(data, size);
    return sent > (1u << 30);
}
