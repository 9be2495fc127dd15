#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/LogThrottle.h"
#include "rtc/bridge/ILibDataChannelBridge.h"
#include "rtc/bridge/PeerContext.h"

namespace spdlog {
class logger;
}
namespace Common {
class WorkQueue;
struct RtpHeader;
}

namespace RTC {

// Monotonic milliseconds.
int64_t now_ms();
std::string make_peer_key(std::string_view owner, const std::string& peer_id,
                          const std::string& conference_tag, const std::string& scope);
std::string make_peer_key(const PeerPtr& peer);
void record_peer_error(const PeerPtr& peer, std::string text);
bool same_ice_candidate(const LocalIceCandidate& a, const LocalIceCandidate& b);
bool is_audio_scope(std::string_view scope);
// The peer layer's configuration from the [WebRTC] settings, read anew for every peer.
rtc::Configuration make_webrtc_configuration();

// The bridge. Threads: the callers of the interface, the peer layer's loop (peer and track
// handlers, browser media), one receive thread per loopback socket (translator media), and the
// bridge's own keyframe and clean-up workers (one Common::WorkQueue thread each, draining the
// bridge's own queue: keyframe requests coalesce per peer there, and no clean-up is ever
// refused). Lock order: peers_mutex before a peer's
// error_mutex; no other lock is held with peers_mutex.
class LibDataChannelBridge final : public ILibDataChannelBridge {
public:
    struct KeyframeRequest {
        enum class Kind { Publisher = 0, Subscriber = 1 };
        Kind kind = Kind::Publisher;
        PeerPtr peer;
        std::string reason;
        uint32_t receiver_ssrc = 0;
        uint32_t last_recv_seq = 0;

        static KeyframeRequest ForPublisher(PeerPtr peer, std::string_view reason,
                                            uint32_t receiver_ssrc, uint32_t last_recv_seq);
        static KeyframeRequest ForSubscriber(PeerPtr peer, std::string_view reason);
    };
    static constexpr size_t kKeyframeQueueLimit = 1024;
    static constexpr int64_t kKeyframeThrottleMs = 700;
    static constexpr int64_t kKeyframeRetryMs = 900;
    static constexpr size_t kMaxPacket = 32768;

    LibDataChannelBridge();
    ~LibDataChannelBridge() override;

    bool Available() const override { return true; }
    BridgeStats GetBridgeStats() const override;
    bool HandleBridgeOffer(const Offer& offer, BridgeCallbacks callbacks) override;
    void HandleBridgeIceCandidate(const IceCandidate& candidate) override;
    void EndOwner(std::string_view owner) override;
    void EndPeer(std::string_view owner, const std::string& peer_id,
                 const std::string& conference_tag, const std::string& scope) override;

    // Media path.
    void bridgeRtpToTranslator(const PeerPtr& peer, const std::string& key, const uint8_t* data,
                               size_t size);
    // `rtp`, where given, is the datagram's header as Common::RtpHeader::Parse reads it (the
    // translator's reading, handed over with the datagram): it is not read again.
    void onTranslatorDatagram(const PeerPtr& peer, const uint8_t* data, size_t size,
                              const Common::RtpHeader* rtp = nullptr);
    void sendPlainRtpPacketToWebRTC(const PeerPtr& peer, uint8_t* buffer, size_t size,
                                    const Common::RtpHeader* rtp = nullptr);
    bool sendSerializedRtpToWebRTC(const PeerPtr& peer, const std::shared_ptr<rtc::Track>& track,
                                   const uint8_t* data, size_t size,
                                   const Common::RtpHeader* rtp = nullptr);
    void sendReceiverAdjustingRtp(const std::string& key);
    void sendReceiverForceKeyFrame(const std::string& key);

    // Keyframe requests.
    void enqueueKeyframeRequest(KeyframeRequest request);
    void requestKeyframeOnPublisherNow(const PeerPtr& publisher, std::string_view reason,
                                       uint32_t receiver_ssrc, uint32_t last_recv_seq);

    // Removal.
    void removePeer(const std::string& key, const PeerPtr& peer);
    void enqueueCleanup(const PeerPtr& peer);

private:
    PeerPtr findPeer(const std::string& key) const;
    void drainKeyframeRequests();
    void processKeyframeRequest(const KeyframeRequest& request);
    void drainCleanups();
    void keyframeRetryCheck(const PeerPtr& peer, int64_t now, uint16_t seq);
    void addTrackForScope(const PeerPtr& peer, const Offer& offer, PeerPtr& envelopePublisher,
                          std::optional<SdpCodecCandidate>& envelope);
    std::optional<SdpCodecCandidate> chooseSubscriberH264(
        const PeerPtr& peer, PeerPtr& envelopePublisher,
        std::optional<SdpCodecCandidate>& envelope);
    void installPeerHandlers(const PeerPtr& peer);
    void installBrowserMediaHandler(const PeerPtr& peer, const std::shared_ptr<rtc::Track>& track);
    void onLocalDescription(const PeerPtr& peer, const rtc::Description& description);
    void onLocalCandidate(const PeerPtr& peer, const rtc::Candidate& candidate);
    void onPeerState(const PeerPtr& peer, int state);
    void sendKeyPacket(const PeerPtr& peer, const std::string& proof_key);

    mutable std::shared_mutex peers_mutex;
    std::unordered_map<std::string, PeerPtr> peers;  // guarded by peers_mutex
    std::mutex keyframe_mutex;
    std::deque<KeyframeRequest> keyframe_queue;  // guarded by keyframe_mutex
    bool keyframe_stop = false;                  // guarded by keyframe_mutex
    // A drain task is posted or running; it takes what is queued until the queue is empty.
    bool keyframe_draining = false;  // guarded by keyframe_mutex
    std::mutex cleanup_mutex;
    std::deque<PeerPtr> cleanup_queue;  // guarded by cleanup_mutex
    bool cleanup_draining = false;      // guarded by cleanup_mutex
    std::unique_ptr<Common::WorkQueue> keyframe_worker;
    std::unique_ptr<Common::WorkQueue> cleanup_worker;
    std::shared_ptr<spdlog::logger> system_logger;
    std::shared_ptr<spdlog::logger> error_logger;
    // A browser that cannot keep up fails every packet sent to it: a few lines a second say so.
    Common::LogThrottle send_failure_log;
};

}  // namespace RTC
