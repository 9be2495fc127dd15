// The core's WebRTC signalling operations: each goes to the signalling area (WebRTCSignalling).
#include "processor/root/CoreParts.h"
#include "processor/root/Processor.h"
#include "processor/webrtc/WebRTCSignalling.h"

namespace Processor {

void Processor::WebRTCOffer(Session session, const Proto::WEBRTC_OFFER::Command& cmd) {
    parts_->Signalling().WebRTCOffer(session, cmd);
}

void Processor::WebRTCIceCandidate(Session session,
                                   const Proto::WEBRTC_ICE_CANDIDATE::Command& cmd) {
    parts_->Signalling().WebRTCIceCandidate(session, cmd);
}

void Processor::WebRTCRoutes(Session session) { parts_->Signalling().WebRTCRoutes(session); }

}  // namespace Processor
