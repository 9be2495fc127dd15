/*
 * Chooses a WebRTC gateway at construction and passes the signalling calls on to it. The gateway
 * pointer is the sole state, and each call tests it for null before use. Session pointers and the
 * end callback are moved onward, so the caller's copies are what keep a session alive here.
 */
#include "processor/webrtc/WebRTCServer.h"

#include <spdlog/spdlog.h>

#include "common/Logger.h"
#include "common/Settings.h"
#include "processor/webrtc/CanRtcGateway.h"
#include "processor/webrtc/LibDataChannelGateway.h"

namespace Processor {

std::unique_ptr<IWebRTCGateway> CreateWebRTCGateway(CanManager* canManager) {
    // Made before the setting is read because both outcomes need it: it is returned as it is, or
    // moved into the worker-node gateway.
    auto local = CreateLibDataChannelGateway();
    const int external = Common::Read(Common::Settings::kWebRtcExternalRtcEnabled);
    if (canManager && external != 0) return CreateCanRtcGateway(*canManager, std::move(local));
    return local;
}

WebRTCServer::WebRTCServer(CanManager* canManager) : gateway_(CreateWebRTCGateway(canManager)) {}

WebRTCServer::WebRTCServer(std::unique_ptr<IWebRTCGateway> gateway)
    : gateway_(std::move(gateway)) {}

WebRTCServer::~WebRTCServer() = default;

bool WebRTCServer::Available() const { return gateway_ && gateway_->Available(); }

WebRTCServer::Stats WebRTCServer::GetStats() const {
    return gateway_ ? gateway_->GetStats() : Stats{};
}

void WebRTCServer::HandleOffer(std::shared_ptr<IWSSession> session,
                               const Proto::WEBRTC_OFFER::Command& offer, std::string_view proofKey,
                               IWebRTCGateway::PeerEnded ended) {
    if (gateway_) {
        gateway_->HandleOffer(std::move(session), offer, proofKey, std::move(ended));
    } else if (ended) {
        // With no gateway no peer will exist to end later, so the callback runs at once. For a
        // subscribe offer it gives back the receiver already placed on the relay; without it that
        // receiver would stay held. The session is still valid here, since only the other branch
        // moves it.
        ended(session);
    }
}

void WebRTCServer::EndPeer(std::shared_ptr<IWSSession> session,
                           const Proto::WebRTCRoute& peer) {
    if (gateway_) gateway_->EndPeer(std::move(session), peer);
}

void WebRTCServer::HandleIceCandidate(std::shared_ptr<IWSSession> session,
                                      const Proto::WEBRTC_ICE_CANDIDATE::Command& candidate) {
    if (gateway_) gateway_->HandleIceCandidate(std::move(session), candidate);
}

void WebRTCServer::ReplaceSession(std::shared_ptr<IWSSession> oldSession,
                                  std::shared_ptr<IWSSession> newSession) {
    if (gateway_) gateway_->ReplaceSession(std::move(oldSession), std::move(newSession));
}

void WebRTCServer::EndSession(std::shared_ptr<IWSSession> session) {
    if (gateway_) gateway_->EndSession(std::move(session));
}

}  // namespace Processor
