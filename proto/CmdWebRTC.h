#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// WebRTC signalling between a browser and the server: the browser's SDP offer for one peer
// connection, the server's answer, and ICE candidates both ways. The names of
// "webrtc_routes_request" and "webrtc_routes" live in proto/CommandType.h.
//
// Unlike the other command records, these readers are lenient and never throw: a key that is
// absent or null takes its default, every fault is logged on "Error" and gives false, and a
// record without its essential text (the SDP, the candidate line) gives false without a log
// line. Every text is replaced by what the frame gives, so a parsed record keeps nothing of
// an earlier value.
namespace Proto {

// Scope of a frame that gives none or an empty one.
inline constexpr std::string_view kDefaultWebRTCScope = "audio";

// The five identifiers every record starts with, in wire order.
struct WebRTCRoute {
    std::string peer_id;                     // the client's name for one peer connection
    std::string conference_tag;              // the conference the media belongs to
    std::string scope{kDefaultWebRTCScope};  // "audio-send", "video-subscribe", ...
    std::string rtc_node_id;                 // worker node serving the peer; passed back unchanged
    std::string endpoint_id;                 // the client's endpoint on it; passed back unchanged

    WebRTCRoute() = default;
    WebRTCRoute(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
                std::string_view rtc_node_id = {}, std::string_view endpoint_id = {})
        : peer_id(peer_id),
          conference_tag(conference_tag),
          scope(scope),
          rtc_node_id(rtc_node_id),
          endpoint_id(endpoint_id) {}

    bool operator==(const WebRTCRoute&) const = default;
};

namespace WEBRTC_OFFER {

struct Command : WebRTCRoute {
    std::string sdp;
    // A published or subscribed capture device: the device, the SSRCs of the author's stream
    // and of the receiving side, and the relay's UDP port; 0 when not given.
    uint32_t device_id = 0;
    uint32_t author_ssrc = 0;
    uint32_t receiver_ssrc = 0;
    uint16_t port = 0;

    Command() = default;
    Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
            std::string_view sdp);
    Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
            std::string_view sdp, uint32_t device_id, uint32_t author_ssrc, uint32_t receiver_ssrc,
            uint16_t port);

    // The six texts always; each number only when not 0.
    std::string Serialize() const;
    // True when the frame was read and carries a non-empty SDP. Never throws.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace WEBRTC_OFFER

namespace WEBRTC_ANSWER {

// An answer with an empty SDP is the server's refusal of the offer.
struct Command : WebRTCRoute {
    std::string sdp;

    Command() = default;
    Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
            std::string_view sdp);
    // Note the order: the SDP comes before the endpoint id.
    Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
            std::string_view rtc_node_id, std::string_view sdp, std::string_view endpoint_id);

    // The six texts, always.
    std::string Serialize() const;
    // True when the frame was read and carries a non-empty SDP. Never throws.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace WEBRTC_ANSWER

namespace WEBRTC_ICE_CANDIDATE {

struct Command : WebRTCRoute {
    std::string candidate;         // the "candidate:..." line as browsers report it
    std::string sdp_mid;           // "sdpMid"
    int32_t sdp_mline_index = -1;  // "sdpMLineIndex"; -1: not given

    Command() = default;
    Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
            std::string_view candidate, std::string_view sdp_mid, int32_t sdp_mline_index);
    // Note the order: the endpoint id comes last.
    Command(std::string_view peer_id, std::string_view conference_tag, std::string_view scope,
            std::string_view rtc_node_id, std::string_view candidate, std::string_view sdp_mid,
            int32_t sdp_mline_index, std::string_view endpoint_id);

    // The five identifiers, then "candidate" holding the nested object of "candidate",
    // "sdpMid" and "sdpMLineIndex".
    std::string Serialize() const;
    // Reads the nested form the server writes, or a flat form with the three keys beside
    // "peer_id". True when the frame was read and carries a non-empty candidate. Never throws.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace WEBRTC_ICE_CANDIDATE

}  // namespace Proto
