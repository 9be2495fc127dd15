#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "translator/Proof.h"

class IWSSession;

namespace Processor {

// Hands the relay's challenges for a session's SSRCs to that session, as a "media_proof" frame on
// its own connection. Holds the session weakly: a session gone is challenged no more.
class SessionChallenger final : public Translator::Challenger {
public:
    explicit SessionChallenger(const std::shared_ptr<IWSSession>& session) : session_(session) {}

    // Any thread (the relay's receive thread); writes one frame, never blocks.
    void Challenge(uint32_t ssrc, uint16_t port, const std::string& nonce) override;

private:
    std::weak_ptr<IWSSession> session_;
};

}  // namespace Processor
