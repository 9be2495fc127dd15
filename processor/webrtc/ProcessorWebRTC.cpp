// The core's WebRTC signalling operations: each goes to the signalling area (WebRTCSignalling).
#include "processor/Processor.h"
#include "processor/webrtc/WebRTCSignalling.h"

namespace Processor {

void Processor::WebRTCOffer(Session session, const Proto::WEBRTC_OFFER::Command& cmd) {
    webrtcSignalling_->WebRTCOffer(session, cmd);
}

void Processor::WebRTCIceCandidate(Session session,
                                   const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) {
    webrtcSignalling_->WebRTCIceCandidate(session, cmd);
}

void Processor::WebRTCRoutes(Session session) { webrtcSignalling_->WebRTCRoutes(session); }

}  // namespace Processor
