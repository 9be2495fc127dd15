#pragma once

#include <cstdint>

#include "processor/registry/MemberGrant.h"
#include "proto/Conference.h"

namespace Processor {

// Who speaks by right in a conference: every participant of a symmetric conference; in any
// other, one whose stored member word carries the speaker bit, or whose stay was given it at
// the join (the founder's derived bits). A join applies it to the entry it makes, and a change
// of the conference's type into or out of the symmetric type applies it anew to every
// connected entry; between those, a participant is made a speaker or silenced by hand
// (want_speak, a moderator), and the registry stores the bits it is given.
struct SpeakerRule {
    // `stored`: the user's stored member word as the join resolved it (0 for no member entry
    // or a temporary one); `derived`: the bits the join added for the stay.
    static constexpr bool Speaks(Proto::ConferenceType type, uint32_t stored, uint32_t derived) {
        return type == Proto::ConferenceType::Symmetric ||
               ((stored | derived) & MemberGrant::speaker) != 0;
    }
};

}  // namespace Processor
