/*
 * Works out, from two entries and the conference's type, which device kinds one participant
 * receives from another. Of fills a flag per kind through Sees and Hears, Minus compares two such
 * results, and Allows reads one for a given device. It takes no lock, so both entries must stay
 * unchanged during the call.
 */
#include "processor/registry/Sight.h"

#include "processor/registry/MemberGrant.h"

namespace Processor {

namespace {

using Entry = ConferenceContainer::Client;

bool Sees(const Entry& from, const Entry& to, bool self, bool strict, bool Entry::*flag) {
    if (!(from.*flag)) return false;
    if ((from.grants & MemberGrant::speaker) != 0 || (to.grants & MemberGrant::presenter) != 0) {
        return true;
    }
    return !strict || self;
}

// The deaf test comes first, so even a deaf presenter hears only itself.
bool Hears(Proto::ConferenceType type, const Entry& from, const Entry& to, bool self, bool strict) {
    if (!self && (to.grants & MemberGrant::deaf) != 0) return false;
    if (!from.has_microphone) return false;
    if ((to.grants & MemberGrant::presenter) != 0 ||
        static_cast<int32_t>(type) == Sight::kHearAll) {
        return true;
    }
    if (!strict || self) return true;
    return (from.grants & MemberGrant::speaker) != 0;
}

}  // namespace

Sight Sight::Of(Proto::ConferenceType type, const Entry& sender, const Entry& viewer, bool strict) {
    // Sessions are compared, not user ids: two sessions of one user are different participants.
    const bool self = sender.session.get() == viewer.session.get();
    Sight s;
    s.camera = Sees(sender, viewer, self, strict, &Entry::has_camera);
    s.microphone = Hears(type, sender, viewer, self, strict);
    s.demonstration = Sees(sender, viewer, self, strict, &Entry::has_demonstration);
    // Any() therefore holds for every result of Of; only after Minus, where true less true clears
    // this flag, does it tell whether a governed kind changed.
    s.other = true;
    return s;
}

bool Sight::Governs(Proto::DeviceType type) {
    return type == Proto::DeviceType::Camera || type == Proto::DeviceType::Microphone ||
           type == Proto::DeviceType::Demonstration;
}

Sight Sight::Minus(const Sight& a, const Sight& b) {
    Sight s;
    s.camera = a.camera && !b.camera;
    s.microphone = a.microphone && !b.microphone;
    s.demonstration = a.demonstration && !b.demonstration;
    s.other = a.other && !b.other;
    return s;
}

bool Sight::Allows(Proto::DeviceType type) const {
    switch (type) {
        case Proto::DeviceType::Camera:
            return camera;
        case Proto::DeviceType::Microphone:
            return microphone;
        case Proto::DeviceType::Demonstration:
            return demonstration;
        default:
            return other;
    }
}

}  // namespace Processor
