#pragma once

#include <cstdint>

#include "proto/CmdMemberAction.h"

// Which member actions need a manager, and the limits on the values that conference actions,
// the speaker toggle and calls carry. Pure functions, no registry, no database.
namespace Processor {

// True when the action goes on only for the founder, a presenter or a moderator. Own-state
// actions (reaction, music mode), the notice to managers and the open relays (6, 7) never do;
// a participant's answer (result 3, 4 or 5) to an earlier request passes without the right
// only when it is a pure relay: an action the server forwards and does nothing else with.
// Actions that change the conference (move, kick, grants, layout, hands, time limit, gain)
// need the right whatever result the frame carries.
bool MemberActionNeedsManager(Proto::MEMBER_ACTION::Action action,
                              Proto::MEMBER_ACTION::Result result);

// Whether the server does nothing with the action but forward it to its targets.
bool IsForwardedMemberAction(Proto::MEMBER_ACTION::Action action);

// A runtime end time: 0 (clear), or later than now and at most a day ahead.
constexpr int64_t kMaxRuntimeLimitAhead = 86400;
bool IsValidRuntimeEnd(uint32_t endsAt, int64_t now);

// Microphone gain in percent that a moderator may ask for.
constexpr uint32_t kMinMicrophoneGain = 25;
constexpr uint32_t kMaxMicrophoneGain = 200;

// The member word a grant change stores: the runtime bits (raised hand, reactions, music
// mode) are never stored.
uint32_t StoredMemberGrants(uint32_t grants);

// Whether a participant may toggle its own speaker state under the conference's word: a
// manager always; others not at all under disable_speaker_change, and not into speaking
// under deny_turn_speak.
bool MayTurnSpeaker(bool manager, bool isSpeaker, uint32_t conferenceGrants);

// Of two users' time limits (0 none): the smaller non-zero one, 0 when both are 0.
uint64_t CallTimeLimit(uint64_t a, uint64_t b);

}  // namespace Processor
