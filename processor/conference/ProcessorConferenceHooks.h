#pragma once

// The core's side of ConferenceHooks: each call goes to the core's media and settings members.
// Included only by the core's own files (it sees the core's private members).
#include "processor/Processor.h"
#include "processor/conference/ConferenceHooks.h"
#include "translator/Proof.h"

namespace Processor {

class Processor::ConferenceHooksAdapter final : public ConferenceHooks {
public:
    explicit ConferenceHooksAdapter(Processor& core) : core_(core) {}

    std::string MediaAddress() const override { return core_.GetServerAddress(); }
    uint32_t NextSsrc() override { return core_.NextSsrc(); }
    Translator::Proof MediaProof(const Session& viewer, uint32_t ssrc) const override {
        return core_.MediaProof(viewer, ssrc);
    }
    bool KeepSubscription(const Session& owner, const Session& viewer, uint32_t deviceId,
                          uint32_t ssrc) override {
        return core_.KeepSubscription(owner, viewer, deviceId, ssrc);
    }
    void WithdrawConferenceMedia(const Session& session) override {
        core_.WithdrawConferenceMedia(session);
    }
    void CleanupExpiredStaleCommandSessions() override {
        core_.CleanupExpiredStaleCommandSessions();
    }
    bool MoveConferenceState(std::string_view from, std::string_view to) override {
        return core_.MoveConferenceState(from, to);
    }
    bool MayStartContact(const Client& from, int64_t to) override {
        return core_.MayStartContact(from, to);
    }

private:
    Processor& core_;
};

}  // namespace Processor
