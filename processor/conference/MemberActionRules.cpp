/*
 * Decides from plain values alone who may send a member action, and checks or trims the numbers
 * that actions and calls carry. MemberActionNeedsManager builds on IsForwardedMemberAction, so
 * listing an action in that switch also changes whether an answer carrying it passes without the
 * right.
 */
#include "processor/conference/MemberActionRules.h"

#include <algorithm>

#include "processor/registry/ConferenceGrant.h"
#include "processor/registry/MemberGrant.h"

namespace Processor {
namespace {

using Action = Proto::MEMBER_ACTION::Action;

// Results a participant's client writes when it answers an earlier request.
constexpr int32_t kFirstAnswerResult = 3;
constexpr int32_t kLastAnswerResult = 5;

}  // namespace

bool IsForwardedMemberAction(Action action) {
    switch (action) {
        case Action::MoveToTop:
        case Action::SetGrants:
        case Action::Layout:
        case Action::NotifyManagers:
        case Action::LowerHands:
        case Action::Reaction:
        case Action::MusicMode:
        case Action::TimeLimit:
        case Action::MicrophoneGain:
            return false;
        // Values not listed, 6 and 7 among them, count as forwarded, so an action the server
        // handles itself has to be listed above.
        default:
            return true;
    }
}

bool MemberActionNeedsManager(Action action, Proto::MEMBER_ACTION::Result result) {
    switch (static_cast<int32_t>(action)) {
        case 6:
        case 7:
        case static_cast<int32_t>(Action::NotifyManagers):
        case static_cast<int32_t>(Action::Reaction):
        case static_cast<int32_t>(Action::MusicMode):
            return false;
        default:
            break;
    }
    const auto r = static_cast<int32_t>(result);
    // Result 4 with SetGrants is an answer but not forwarded, so the right is still needed.
    const bool answer = r >= kFirstAnswerResult && r <= kLastAnswerResult;
    // A kick is forwarded, but it also puts its targets out: never a pure relay.
    return !(answer && IsForwardedMemberAction(action) && action != Action::Kick);
}

bool IsValidRuntimeEnd(uint32_t endsAt, int64_t now) {
    // With now = 1000, the values 1001 to 87400 pass, while 1000 and 87401 fail.
    return endsAt == 0 || (now < endsAt && endsAt <= now + kMaxRuntimeLimitAhead);
}

uint32_t StoredMemberGrants(uint32_t grants) { return grants & ~MemberGrant::kRuntime; }

bool MayTurnSpeaker(bool manager, bool isSpeaker, uint32_t conferenceGrants) {
    if (manager) return true;
    if ((conferenceGrants & ConferenceGrant::disable_speaker_change) != 0) return false;
    // A current speaker passes even under deny_turn_speak, because its toggle leads out of
    // speaking.
    return isSpeaker || (conferenceGrants & ConferenceGrant::deny_turn_speak) == 0;
}

uint64_t CallTimeLimit(uint64_t a, uint64_t b) {
    // Zero means no limit, so it is sorted out before std::min, which would turn 0 and 60 into 0.
    if (a == 0) return b;
    if (b == 0) return a;
    return std::min(a, b);
}

}  // namespace Processor
