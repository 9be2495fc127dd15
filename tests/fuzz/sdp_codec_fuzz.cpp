// The bridge's reading of browser offers (codec lines, fmtp parameters, H.264 choice) and its
// H.264 IDR test: nothing throws or reads out of bounds, and the parsed list keeps its
// invariants (one entry per payload type, ascending, named, at most 127).
#include <cstdint>
#include <string>

#include "rtc/bridge/H264KeyframeGate.h"
#include "rtc/bridge/SdpCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto list = RTC::parse_sdp_codec_candidates(text);
    int last = -1;
    for (const auto& c : list) {
        if (c.payload_type <= last || c.payload_type > 127 || c.encoding_name.empty())
            __builtin_trap();
        last = c.payload_type;
        (void)RTC::h264_candidate_score(c);
        (void)RTC::h264_candidate_fingerprint(c);
    }
    const auto h264 = RTC::get_h264_candidates(text);
    const auto best = RTC::select_h264_candidate(h264);
    if (best && RTC::h264_candidate_score(*best) < 0) __builtin_trap();
    if (best) (void)RTC::select_compatible_h264_subscriber_candidate(*best, h264);
    (void)RTC::select_h264_publisher_envelope(h264, best, {h264, list});
    (void)RTC::get_fmtp_parameter(text, "profile-level-id");
    (void)RTC::H264PayloadStartsIdr(data, size);
    RTC::H264KeyframeGate gate(4, 64);
    (void)gate.Push(size > 0 ? data[0] : 0, data, size, size > 0 && (data[0] & 1));
    return 0;
}
