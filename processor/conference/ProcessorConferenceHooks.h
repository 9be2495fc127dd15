#pragma once

// The core's side of ConferenceHooks: each call goes to the core's members.
// Included only by the core's own files (it sees the core's private members).
#include "processor/Processor.h"
#include "processor/conference/ConferenceHooks.h"

namespace Processor {

class Processor::ConferenceHooksAdapter final : public ConferenceHooks {
public:
    explicit ConferenceHooksAdapter(Processor& core) : core_(core) {}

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
