#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

class IWSSession;

namespace Proto {
struct WebRTCRoute;
namespace WEBRTC_OFFER {
struct Command;
}
namespace WEBRTC_ICE_CANDIDATE {
struct Command;
}
}  // namespace Proto

namespace Processor {

// Counts of the WebRTC peers a gateway serves now.
struct WebRTCGatewayStats {
    uint32_t peers = 0;
    uint32_t publishers = 0;
    uint32_t subscribers = 0;
    uint32_t audio_peers = 0;
    uint32_t video_peers = 0;
    uint32_t conferences = 0;
};

// Where the core's WebRTC signalling goes: something that terminates browser peer connections
// (in this process, or on worker nodes) and joins their media to the relay. The core never
// talks to a WebRTC implementation in any other way.
//
// Every operation may be called from any I/O thread, several at once; a gateway guards its own
// state. Answers, local candidates and peer-loss notices reach the client later, written to the
// session (or to the session that replaced it) from whatever thread the gateway has.
// Operations never throw for bad client input; they may throw for broken internals, which the
// command boundary logs.
class IWebRTCGateway {
public:
    virtual ~IWebRTCGateway() = default;

    // Whether offers can be taken now.
    virtual bool Available() const = 0;
    virtual WebRTCGatewayStats GetStats() const = 0;

    // Told once that the peer an offer made has ended: closed or failed, replaced by a later
    // offer of the same peer (the same peer id, conference and scope of one session), ended with
    // its session, or never made (the offer refused or failed). Given the session the peer
    // reported to last (the offering one, or the session that restored it). Any thread; must
    // not block.
    using PeerEnded = std::function<void(const std::shared_ptr<IWSSession>& session)>;

    // An offer the core has already checked and completed: its device, SSRCs and relay port
    // come from the core's own registries, never from the client. proofKey proves the offer's
    // SSRC to the relay (the proof key of that SSRC, made for the session the relay placed it
    // for); empty when the offer binds no SSRC. ended, when set, is called as PeerEnded says.
    virtual void HandleOffer(std::shared_ptr<IWSSession> session,
                             const Proto::WEBRTC_OFFER::Command& offer, std::string_view proofKey,
                             PeerEnded ended = {}) = 0;
    // Ends the peer the session (or the session it replaced) offered under the route's peer id,
    // conference and scope, as a later offer of the same peer would, and tells its PeerEnded
    // before it returns; nothing when there is none. Called before a new offer of the peer is
    // bound to the relay, so that what the peer holds is given back first.
    virtual void EndPeer(std::shared_ptr<IWSSession> session, const Proto::WebRTCRoute& peer) = 0;
    // A remote candidate for a peer the session (or the session it replaced) offered.
    virtual void HandleIceCandidate(std::shared_ptr<IWSSession> session,
                                    const Proto::WEBRTC_ICE_CANDIDATE::Command& candidate) = 0;
    // A stale session was restored on a new connection: the peers offered through the old one
    // keep running and report to the new one from now on.
    virtual void ReplaceSession(std::shared_ptr<IWSSession> oldSession,
                                std::shared_ptr<IWSSession> newSession) = 0;
    // The session is over for good: every peer offered through it (and through the sessions it
    // replaced) ends. A session that has been replaced ends nothing.
    virtual void EndSession(std::shared_ptr<IWSSession> session) = 0;
};

}  // namespace Processor
