#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The WebRTC media bridge: browser peer connections inside the server, their media joined to the
// relay translators over loopback UDP so that the relay treats a browser like a desktop client.
namespace RTC {

// A browser's offer for one peer connection.
struct Offer {
    // The unique identifier of the client session that owns the peers (never its address or
    // port, which a later client may reuse); contains no "|".
    std::string owner;
    std::string peer_id;         // the browser's identifier of this peer connection
    std::string conference_tag;
    std::string scope;           // "audio", "video", "audio-subscribe", "video-subscribe"
    std::string sdp;
    uint32_t device_id = 0;
    uint32_t author_ssrc = 0;
    uint32_t receiver_ssrc = 0;
    uint16_t translator_port = 0;  // 0: no media binding
    std::string translator_host;   // empty: 127.0.0.1; a host name is resolved once
    // The proof key of the peer's SSRC (the author's, or the receiver's for a subscriber), made
    // for the owning session. When set, the bridge's socket first sends the relay's key packet
    // for that SSRC, which proves the loopback address as the SSRC's owner.
    std::string proof_key;
};

struct Answer {
    std::string owner, peer_id, conference_tag, scope, sdp;
};

struct IceCandidate {
    std::string owner, peer_id, conference_tag, scope;
    std::string candidate;  // "candidate:..." as SDP carries it
    std::string sdp_mid;    // may be empty
    int32_t sdp_mline_index = 0;
};
struct LocalIceCandidate : IceCandidate {};

struct VideoCodecProfileRequest {
    std::string peer_key;
    std::string conference_tag;
    uint32_t device_id = 0;
    uint32_t author_ssrc = 0;
    std::string profile_level_id;
    int32_t packetization_mode = 0;
    std::string fmtp;
};

// Called with no bridge lock held, on the peer layer's threads or on the offering thread.
// Empty members are not called. Callbacks must not block: they run on the peer layer's loop.
// They may be called until the bridge's destructor returns (it ends the peers still open and
// reports each through on_peer_state), so whatever they capture must outlive the bridge.
struct BridgeCallbacks {
    std::function<void(const Answer&)> on_answer;
    std::function<void(const LocalIceCandidate&)> on_local_candidate;
    // The peer ended (the peer layer's Failed = 4 or Closed = 5).
    std::function<void(std::string_view peer_key, int state)> on_peer_state;
    std::function<void(const VideoCodecProfileRequest&)> on_video_profile_request;
};

struct BridgeStats {
    struct Peer {
        std::string owner, peer_id, conference_tag, scope;
        uint32_t device_id = 0, author_ssrc = 0, receiver_ssrc = 0;
        bool subscriber = false;
        bool active = false;
        uint64_t browser_rtp_packets = 0, translator_rtp_packets = 0, invalid_rtp_packets = 0,
                 send_failures = 0, dropped_packets = 0;
        int64_t last_browser_rtp_ms = 0, last_translator_rtp_ms = 0;
        std::string last_error;
        uint16_t udp_port = 0;  // the loopback socket's port, 0 without a media binding
    };
    uint32_t peers = 0, publishers = 0, subscribers = 0, audio_peers = 0, video_peers = 0,
             conferences = 0;
    uint64_t browser_rtp_packets = 0, translator_rtp_packets = 0, invalid_rtp_packets = 0,
             send_failures = 0, dropped_packets = 0;
    std::vector<Peer> peer_stats;
};

class ILibDataChannelBridge {
public:
    virtual ~ILibDataChannelBridge() = default;
    virtual bool Available() const = 0;
    virtual BridgeStats GetBridgeStats() const = 0;
    // Answers through the callbacks; a failure is logged, the browser gets no answer and the
    // answer is false (on_peer_state may or may not have been called for the peer begun).
    virtual bool HandleBridgeOffer(const Offer& offer, BridgeCallbacks callbacks) = 0;
    virtual void HandleBridgeIceCandidate(const IceCandidate& candidate) = 0;
    // Ends every peer whose key begins with owner + "|".
    virtual void EndOwner(std::string_view owner) = 0;
    // Ends the owner's peer of this peer id, conference and scope, when there is one, as a later
    // offer of it would.
    virtual void EndPeer(std::string_view owner, const std::string& peer_id,
                         const std::string& conference_tag, const std::string& scope) = 0;
};

// A bridge with its keyframe and clean-up threads running.
std::unique_ptr<ILibDataChannelBridge> CreateLibDataChannelBridge();

}  // namespace RTC
