/*
 * Writes a relay challenge to its session as one frame, or drops it once the session is gone.
 */
#include "processor/media/SessionChallenger.h"

#include "processor/IWSSession.h"
#include "proto/CmdMediaProof.h"

namespace Processor {

void SessionChallenger::Challenge(uint32_t ssrc, uint16_t port, const std::string& nonce) {
    if (auto session = session_.lock()) {
        session->write(Proto::MEDIA_PROOF::Command(ssrc, port, nonce).Serialize());
    }
}

}  // namespace Processor
