#pragma once

#include <memory>
#include <string_view>

#include "processor/webrtc/IWebRTCGateway.h"

namespace Processor {

class CanManager;

// The gateway the configuration asks for: the local one (always made, so that the media bridge
// and its threads exist in every configuration), or, with [WebRTC] ExternalRtcEnabled and a
// worker-node manager, the worker-node gateway wrapped around it.
std::unique_ptr<IWebRTCGateway> CreateWebRTCGateway(CanManager* canManager);

// The core's one WebRTC gateway. The gateway is set at construction and never changes, so the
// forwarders need no lock and may run on any thread; without a gateway they do nothing, Available
// is false and the counts are 0. Owned by the core, which it must not outlive.
class WebRTCServer {
public:
    using Stats = WebRTCGatewayStats;

    // The gateway CreateWebRTCGateway gives for the manager, which may be null.
    explicit WebRTCServer(CanManager* canManager);
    // A given gateway (or none).
    explicit WebRTCServer(std::unique_ptr<IWebRTCGateway> gateway);
    ~WebRTCServer();
    WebRTCServer(const WebRTCServer&) = delete;
    WebRTCServer& operator=(const WebRTCServer&) = delete;

    bool Available() const;
    Stats GetStats() const;
    void HandleOffer(std::shared_ptr<IWSSession> session, const Proto::WEBRTC_OFFER::Command& offer,
                     std::string_view proofKey, IWebRTCGateway::PeerEnded ended = {});
    void EndPeer(std::shared_ptr<IWSSession> session, const Proto::WebRTCRoute& peer);
    void HandleIceCandidate(std::shared_ptr<IWSSession> session,
                            const Proto::WEBRTC_ICE_CANDIDATE::Command& candidate);
    void ReplaceSession(std::shared_ptr<IWSSession> oldSession,
                        std::shared_ptr<IWSSession> newSession);
    void EndSession(std::shared_ptr<IWSSession> session);

private:
    const std::unique_ptr<IWebRTCGateway> gateway_;
};

}  // namespace Processor
