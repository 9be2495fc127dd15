#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rtc/Description.h"

// Reading the codec lines of a browser's SDP offer and choosing among its H.264 variants.
// Pure functions over values: no state, no locks, no logs, no errors. Malformed input simply
// yields fewer candidates or an empty result.
namespace RTC {

// One codec entry of an offer: the payload type of its "a=rtpmap:" line, the encoding name
// (trimmed, lower case, without clock rate) and the trimmed text of its "a=fmtp:" line.
struct SdpCodecCandidate {
    uint8_t payload_type = 0;
    std::string encoding_name;
    std::string fmtp;

    bool operator==(const SdpCodecCandidate&) const = default;
};
using SdpCodecList = std::vector<SdpCodecCandidate>;

std::string trim_ascii(std::string_view text);
// White-space separated words, in order, none empty.
std::vector<std::string> split_words(std::string_view text);
// The value of the first ";"-separated "key=value" segment whose key matches (ASCII case
// insensitive); empty optional when absent (distinct from a present empty value).
std::optional<std::string> get_fmtp_parameter(std::string_view fmtp, std::string_view name);

// Every named codec of every media section, one per payload type, ascending payload type.
SdpCodecList parse_sdp_codec_candidates(std::string_view sdp);
SdpCodecList get_h264_candidates(std::string_view sdp);

std::string h264_profile_level_id(const SdpCodecCandidate& candidate);    // lower case
int h264_packetization_mode(const SdpCodecCandidate& candidate);          // 0, 1 or -1
bool h264_level_asymmetry_allowed(const SdpCodecCandidate& candidate);
// 175/150/100 for mode 1, 75/50/0 for mode 0 (Constrained Baseline / Baseline / other), -1 for
// an invalid mode: such a candidate is never selected nor compatible.
int h264_candidate_score(const SdpCodecCandidate& candidate);
// "<profile-level-id>:<mode>", e.g. "42e01f:1".
std::string h264_candidate_fingerprint(const SdpCodecCandidate& candidate);

// The first candidate of the highest score; empty when none scores at least 0.
std::optional<SdpCodecCandidate> select_h264_candidate(const SdpCodecList& candidates);
// The subscriber's best candidate that can receive what `publisher` sends.
std::optional<SdpCodecCandidate> select_compatible_h264_subscriber_candidate(
    const SdpCodecCandidate& publisher, const SdpCodecList& subscriber);
bool h264_candidate_supported_by_all(const SdpCodecCandidate& candidate,
                                     const std::vector<SdpCodecList>& subscribers);
// The publisher variant every subscriber can receive: the current selection when it is
// accepted by all, else the best-scoring publisher candidate that is.
std::optional<SdpCodecCandidate> select_h264_publisher_envelope(
    const SdpCodecList& publisher, const std::optional<SdpCodecCandidate>& current,
    const std::vector<SdpCodecList>& subscribers);

// Puts the chosen H.264 variant (its fmtp unchanged; the default profile when it has none) into
// the answer's video section and writes its payload type; without a candidate, 96 with the
// default profile. True when a candidate was given.
bool add_video_codec(rtc::Description::Video& video,
                     const std::optional<SdpCodecCandidate>& candidate, uint8_t& payload_type);
// Answers Opus under the offer's first Opus payload type (111 when the offer has none). The
// offer's fmtp is kept only when it asks for 196000 bit/s; otherwise the default profile.
bool add_audio_codec_from_offer(rtc::Description::Audio& audio, std::string_view sdp,
                                uint8_t& payload_type);

}  // namespace RTC
