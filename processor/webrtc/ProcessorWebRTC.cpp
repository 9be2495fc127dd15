// The core's WebRTC signalling operations: each goes to the signalling area (WebRTCSignalling).
#include "processor/Processor.h"
#include "processor/core/CoreParts.h"
#include "processor/webrtc/WebRTCSignalling.h"

namespace Processor {

void Processor::WebRTCOffer(Session session, const Proto::WEBRTC_OFFER::Command& cmd) {
    parts_->webrtcSignalling->WebRTCOffer(session, cmd);
}

void Processor::WebRTCIceCandidate(Session session,
                                   const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) {
    parts_->webrtcSignalling->WebRTCIceCandidate(session, cmd);
}

void Processor::WebRTCRoutes(Session session) { parts_->webrtcSignalling->WebRTCRoutes(session); }

}  // namespace Processor
