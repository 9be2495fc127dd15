// Media that follows a change of who sees and hears whom in a live conference: a grant change,
// an administrator's member save or switch, a change of the conference's type. The views of the
// pairs the change concerns are taken before it; after it, each device that became visible or
// audible to a viewer is offered, and whatever a viewer may no longer see or hear is withdrawn.
#include <map>
#include <utility>

#include "processor/conference/ConferenceJoinParts.h"
#include "processor/conference/Conferences.h"
#include "processor/conference/StreamOffer.h"
#include "processor/media/Media.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "proto/CmdChangeMemberState.h"

namespace Processor {

namespace {

using Sight = ConferenceContainer::Sight;
using Pair = std::pair<const IWSSession*, const IWSSession*>;

bool Contains(const std::vector<Conferences::Session>& sessions, const Conferences::Session& s) {
    for (const Conferences::Session& e : sessions) {
        if (e == s) return true;
    }
    return false;
}

}  // namespace

// Call this before the change and pass the same users to SettleMediaViews afterwards: a pair
// missing from the earlier views is offered nothing there.
Conferences::MediaViews Conferences::TakeMediaViews(std::string_view tag,
                                                    const std::vector<int64_t>& users) const {
    return conferences_.GetSights(ConferenceKey::Tag(tag), users);
}

// Compares the views taken before a change with those the registry gives now. Withdrawal goes by
// the present state alone, while an offer needs a flag that was off before and is on now. Viewers
// in `heard` are offered no microphones here; their cameras and demonstrations are treated like
// everyone else's.
void Conferences::SettleMediaViews(std::string_view tag, const MediaViews& before,
                                   const std::vector<int64_t>& users,
                                   const std::vector<Session>& heard) {
    // The map points into `before` instead of copying it. Its key is the ordered pair, since A
    // seeing B says nothing about B seeing A.
    std::map<Pair, const Sight*> was;
    for (const Sight& v : before) was.emplace(Pair(v.sender.get(), v.viewer.get()), &v);
    const MediaViews after = conferences_.GetSights(ConferenceKey::Tag(tag), users);
    std::string mediaAddress;
    for (const Sight& now : after) {
        // Runs for each pair with at least one flag off, even if that flag was off before or the
        // pair is new, because it stands ahead of the lookup in the earlier views.
        if (!now.camera || !now.microphone || !now.demonstration) {
            media_.WithdrawHiddenDevices(tag, now.sender, now.sender_id, now.viewer);
        }
        const auto found = was.find(Pair(now.sender.get(), now.viewer.get()));
        if (found == was.end()) continue;
        const Sight& then = *found->second;
        // Only a step from off to on counts. With camera on before and after, and demonstration
        // off before and on after, just the demonstration is offered, so a stream the viewer
        // already had is not announced again.
        const bool camera = now.camera && !then.camera;
        const bool demonstration = now.demonstration && !then.demonstration;
        const bool microphone = now.microphone && !then.microphone && !Contains(heard, now.viewer);
        if (!camera && !demonstration && !microphone) continue;
        const DeviceContainer::Map devices = clients_.GetDevices(now.sender);
        if (devices.empty()) continue;
        // Fetched for the first pair that has something to offer and then reused for the later
        // ones.
        if (mediaAddress.empty()) mediaAddress = media_.MediaAddress();
        StreamSource source;
        source.owner = now.sender;
        source.ownerId = now.sender_id;
        source.ownerName = clients_.GetName(now.sender);
        source.secureKey = clients_.GetSecureKey(now.sender);
        for (const auto& [deviceId, device] : devices) {
            if (device.type != Proto::DeviceType::Camera &&
                device.type != Proto::DeviceType::Demonstration &&
                device.type != Proto::DeviceType::Microphone) {
                continue;
            }
            if (!OffersDevice(device.type, camera, demonstration, microphone)) continue;
            source.deviceId = static_cast<uint32_t>(deviceId);
            source.device = device;
            OfferDevice(source, now.viewer, mediaAddress);
        }
    }
}

// Sends each participant a full member list with the media flags worked out for that viewer, so
// one frame cannot serve all. The flags are asked for with a final false, in contrast to the
// offers above, which go by the views from GetSights.
void Conferences::SendMemberLists(std::string_view tag) {
    const std::vector<ConferenceContainer::Client> present =
        conferences_.GetClients(ConferenceKey::Tag(tag));
    // Client records are read once per participant, not once per pair. The pointers lead into
    // `present`, which must stay unchanged while they are in use.
    std::vector<std::pair<const ConferenceContainer::Client*, Client>> records;
    records.reserve(present.size());
    for (const ConferenceContainer::Client& p : present) {
        Client record = clients_.GetClient(p.session);
        // A session without a client record is left out of the lists, but the loop over `present`
        // below still sends it one.
        if (record.id != -1) records.emplace_back(&p, std::move(record));
    }
    for (const ConferenceContainer::Client& v : present) {
        std::vector<Proto::Member> list;
        list.reserve(records.size());
        for (const auto& [p, record] : records) {
            list.push_back(ViewOf(
                record, p->order, p->grants,
                conferences_.IsCameraVisible(ConferenceKey::Tag(tag), p->session, v.session, false),
                conferences_.IsMicrophoneHear(ConferenceKey::Tag(tag), p->session, v.session,
                                              false),
                conferences_.IsDemonstrationVisible(ConferenceKey::Tag(tag), p->session, v.session,
                                                    false)));
        }
        v.session->write(Proto::CHANGE_MEMBER_STATE::Command(list).Serialize());
    }
}

}  // namespace Processor
