/*
 * Turns the text of an SDP offer into a list of codec candidates, then ranks and matches the H.264
 * ones. parse_sdp_codec_candidates does the reading, and its result feeds both the H.264 filter
 * and the Opus answer. A variant is chosen by score, and a publisher variant suits a subscriber
 * when h264_compatible accepts at least one of that subscriber's variants. The two add_ functions
 * write the choice into the answer's media description. The fmtp stays plain text and is searched
 * again by each helper that needs a parameter from it.
 */
#include "rtc/bridge/SdpCodec.h"

#include <algorithm>
#include <map>

namespace RTC {

namespace {

// Independent of the C locale and defined for negative char values, unlike std::isspace.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string to_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Decimal digits only, at least one, value at most 127.
std::optional<uint8_t> parse_payload_type(std::string_view text) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so value never passes 1279 and a long digit string cannot
        // overflow: "128" fails at its third digit, while "096" gives 96.
        if (value > 127) return std::nullopt;
    }
    return static_cast<uint8_t>(value);
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's length, so a text shorter than the prefix compares unequal
    // instead of being read past its end.
    return text.substr(0, prefix.size()) == prefix;
}

// Whether a subscriber variant can receive the publisher's stream.
bool h264_compatible(const SdpCodecCandidate& p, const SdpCodecCandidate& s) {
    const int pm = h264_packetization_mode(p);
    const int sm = h264_packetization_mode(s);
    if (pm < 0 || sm < 0) return false;
    // A mode-1 receiver also takes single NAL unit packets; the reverse does not hold.
    if (pm != sm && !(pm == 0 && sm == 1)) return false;
    // A missing id on either side is accepted, so the asymmetry flags matter only when two given
    // ids differ. With the flag set on both sides "42e01f" accepts "42e034", as both begin with
    // "42e0", but not "42001f".
    const std::string pp = h264_profile_level_id(p);
    const std::string sp = h264_profile_level_id(s);
    if (pp.empty() || sp.empty() || pp == sp) return true;
    // Same profile_idc and profile-iop; the level may differ when both sides allow it.
    return pp.size() == 6 && sp.size() == 6 && h264_level_asymmetry_allowed(p) &&
           h264_level_asymmetry_allowed(s) && pp.compare(0, 4, sp, 0, 4) == 0;
}

}  // namespace

std::string trim_ascii(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

std::optional<std::string> get_fmtp_parameter(std::string_view fmtp, std::string_view name) {
    const std::string wanted = to_lower(name);
    size_t pos = 0;
    // The segment after the last ';' is read too, and the loop then breaks. A segment without '='
    // is skipped, and only the first '=' splits, so a value may itself contain that sign.
    while (true) {
        const size_t semi = fmtp.find(';', pos);
        const std::string segment =
            trim_ascii(fmtp.substr(pos, semi == std::string_view::npos ? fmtp.npos : semi - pos));
        const size_t eq = segment.find('=');
        if (eq != std::string::npos &&
            to_lower(trim_ascii(std::string_view(segment).substr(0, eq))) == wanted) {
            return trim_ascii(std::string_view(segment).substr(eq + 1));
        }
        if (semi == std::string_view::npos) break;
        pos = semi + 1;
    }
    return std::nullopt;
}

SdpCodecList parse_sdp_codec_candidates(std::string_view sdp) {
    constexpr std::string_view kRtpmap = "a=rtpmap:";
    constexpr std::string_view kFmtp = "a=fmtp:";
    // Keyed by payload type, so the rtpmap and fmtp lines of one type meet in one entry whichever
    // comes first. A repeated line replaces the earlier value, also across media sections.
    std::map<uint8_t, SdpCodecCandidate> byType;
    size_t pos = 0;
    // After a closing newline pos equals the size; substr allows that and gives an empty last
    // line, and the loop leaves through the break.
    while (pos <= sdp.size()) {
        const size_t nl = sdp.find('\n', pos);
        std::string_view line =
            sdp.substr(pos, nl == std::string_view::npos ? sdp.npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const bool rtpmap = starts_with(line, kRtpmap);
        const bool fmtp = !rtpmap && starts_with(line, kFmtp);
        if (rtpmap || fmtp) {
            const std::string_view rest = line.substr(rtpmap ? kRtpmap.size() : kFmtp.size());
            const size_t space = rest.find(' ');
            const auto pt = space == std::string_view::npos
                                ? std::nullopt
                                : parse_payload_type(rest.substr(0, space));
            // A line without a space or with a bad payload type is skipped before byType is
            // touched, so it creates no entry.
            if (pt) {
                std::string_view value = rest.substr(space + 1);
                SdpCodecCandidate& c = byType[*pt];
                c.payload_type = *pt;
                if (rtpmap) {
                    // "H264/90000" becomes "h264"; without a slash, find gives npos and the whole
                    // value is the name.
                    c.encoding_name = to_lower(trim_ascii(value.substr(0, value.find('/'))));
                } else {
                    c.fmtp = trim_ascii(value);
                }
            }
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    SdpCodecList out;
    for (auto& [pt, c] : byType) {
        // An entry that had only an fmtp line has no name and is dropped here.
        if (!c.encoding_name.empty()) out.push_back(std::move(c));
    }
    return out;
}

SdpCodecList get_h264_candidates(std::string_view sdp) {
    SdpCodecList all = parse_sdp_codec_candidates(sdp);
    SdpCodecList out;
    for (auto& c : all) {
        if (c.encoding_name == "h264") out.push_back(std::move(c));
    }
    return out;
}

std::string h264_profile_level_id(const SdpCodecCandidate& candidate) {
    return to_lower(get_fmtp_parameter(candidate.fmtp, "profile-level-id").value_or(""));
}

int h264_packetization_mode(const SdpCodecCandidate& candidate) {
    const auto mode = get_fmtp_parameter(candidate.fmtp, "packetization-mode");
    // An absent parameter means mode 0, the default of the H.264 payload format. The text must
    // match exactly: "01" gives -1.
    if (!mode || *mode == "0") return 0;
    if (*mode == "1") return 1;
    return -1;
}

bool h264_level_asymmetry_allowed(const SdpCodecCandidate& candidate) {
    // An empty optional never equals "1", so an absent parameter counts as not allowed.
    return get_fmtp_parameter(candidate.fmtp, "level-asymmetry-allowed") == "1";
}

int h264_candidate_score(const SdpCodecCandidate& candidate) {
    const int mode = h264_packetization_mode(candidate);
    if (mode < 0) return -1;
    const std::string profile = h264_profile_level_id(candidate);
    // Mode outweighs profile: the lowest mode 1 score, 100, is above the highest mode 0 score, 75.
    // For "42e01f" in mode 1 the steps give 100, then 150, then 175.
    int score = mode == 1 ? 100 : 0;
    if (starts_with(profile, "42")) score = mode == 1 ? 150 : 50;
    if (starts_with(profile, "42e0")) score += 25;
    return score;
}

std::string h264_candidate_fingerprint(const SdpCodecCandidate& candidate) {
    return h264_profile_level_id(candidate) + ":" +
           std::to_string(h264_packetization_mode(candidate));
}

std::optional<SdpCodecCandidate> select_h264_candidate(const SdpCodecList& candidates) {
    const SdpCodecCandidate* best = nullptr;
    int bestScore = -1;
    for (const auto& c : candidates) {
        const int score = h264_candidate_score(c);
        // Strictly greater, so the earlier candidate wins a tie, and a score of -1 never beats the
        // starting value, which leaves best null.
        if (score > bestScore) {
            best = &c;
            bestScore = score;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<SdpCodecCandidate> select_compatible_h264_subscriber_candidate(
    const SdpCodecCandidate& publisher, const SdpCodecList& subscriber) {
    SdpCodecList compatible;
    for (const auto& s : subscriber) {
        if (h264_compatible(publisher, s)) compatible.push_back(s);
    }
    return select_h264_candidate(compatible);
}

bool h264_candidate_supported_by_all(const SdpCodecCandidate& candidate,
                                     const std::vector<SdpCodecList>& subscribers) {
    // With no subscribers this is true for whatever candidate is given; a subscriber with an empty
    // list makes it false.
    return std::all_of(subscribers.begin(), subscribers.end(), [&](const SdpCodecList& list) {
        return select_compatible_h264_subscriber_candidate(candidate, list).has_value();
    });
}

std::optional<SdpCodecCandidate> select_h264_publisher_envelope(
    const SdpCodecList& publisher, const std::optional<SdpCodecCandidate>& current,
    const std::vector<SdpCodecList>& subscribers) {
    // Tried before the ranking, so a selection that is still accepted stays even when a
    // better-scoring variant exists.
    if (current && h264_candidate_supported_by_all(*current, subscribers)) return current;
    if (publisher.empty()) return std::nullopt;
    SdpCodecList ordered = publisher;
    // Stable, so equal scores keep the publisher's order, the same tie rule as in
    // select_h264_candidate.
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        return h264_candidate_score(a) > h264_candidate_score(b);
    });
    for (const auto& c : ordered) {
        // The score test matters when there are no subscribers, since the support test then passes
        // even an invalid mode.
        if (h264_candidate_score(c) >= 0 && h264_candidate_supported_by_all(c, subscribers)) {
            return c;
        }
    }
    return std::nullopt;
}

bool add_video_codec(rtc::Description::Video& video,
                     const std::optional<SdpCodecCandidate>& candidate, uint8_t& payload_type) {
    if (!candidate) {
        payload_type = 96;
        video.addH264Codec(96, std::string(rtc::DEFAULT_H264_VIDEO_PROFILE));
        return false;
    }
    payload_type = candidate->payload_type;
    video.addH264Codec(payload_type, candidate->fmtp.empty()
                                         ? std::string(rtc::DEFAULT_H264_VIDEO_PROFILE)
                                         : candidate->fmtp);
    return true;
}

bool add_audio_codec_from_offer(rtc::Description::Audio& audio, std::string_view sdp,
                                uint8_t& payload_type) {
    // The list ascends by payload type, so the Opus entry with the lowest number is taken,
    // wherever its line stood in the offer.
    for (const auto& c : parse_sdp_codec_candidates(sdp)) {
        if (c.encoding_name != "opus") continue;
        payload_type = c.payload_type;
        const bool keep = get_fmtp_parameter(c.fmtp, "maxaveragebitrate") == "196000";
        audio.addOpusCodec(payload_type,
                           keep ? c.fmtp : std::string(rtc::DEFAULT_OPUS_AUDIO_PROFILE));
        return true;
    }
    payload_type = 111;
    audio.addOpusCodec(111, std::string(rtc::DEFAULT_OPUS_AUDIO_PROFILE));
    return false;
}

}  // namespace RTC
