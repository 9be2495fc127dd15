#pragma once

#include <cstdint>

#include "processor/registry/ConferenceContainer.h"
#include "proto/Conference.h"
#include "proto/MediaTypes.h"

namespace Processor {

// What one participant of a conference (the viewer) may receive of another's devices (the
// sender's): the one rule for who receives what. The conference area offers and withdraws by
// it, the media area lets a subscription stand by it, and the member records show it. It reads
// two connected entries of one conference and the conference's type, as one hold of the
// registry gave them (ConferenceContainer::GetPresence); the registry only stores the bits.
//
// Strict (what is offered and received): a camera or a screen when the sender's flag is on and
// the sender speaks, the viewer is a presenter or the viewer is the sender; a microphone when
// the sender's flag is on, the viewer is not deaf (unless it is the sender), and the sender
// speaks, the viewer is a presenter, the conference lets everybody hear everybody, or the viewer
// is the sender. Loose (what a member list shows): the sender's flags, a deaf viewer hearing
// nobody but itself. A device of any other kind passes without a test.
struct Sight {
    // The conference type in which every microphone reaches every participant who is not deaf.
    static constexpr int32_t kHearAll = 3;

    bool camera = false;
    bool microphone = false;
    bool demonstration = false;
    // Devices of the kinds the rule does not govern.
    bool other = false;

    // The sight of `sender` from `viewer` (the same entry for a participant's sight of itself).
    static Sight Of(Proto::ConferenceType type, const ConferenceContainer::Client& sender,
                    const ConferenceContainer::Client& viewer, bool strict = true);
    // Whether the rule governs devices of the kind: camera, microphone, screen.
    static bool Governs(Proto::DeviceType type);
    // What `a` lets through and `b` does not, kind by kind: what a change from `a` to `b` took
    // away (or, with the two swapped, what it gave).
    static Sight Minus(const Sight& a, const Sight& b);

    // One test per kind.
    bool Allows(Proto::DeviceType type) const;
    bool Any() const { return camera || microphone || demonstration || other; }
    bool operator==(const Sight&) const = default;
};

}  // namespace Processor
