/*
 * Turns changes in a live conference into offers and withdrawals for single pairs of sender and
 * viewer. Take copies the registry's entries into a Snapshot, and every sight is then worked out
 * from that copy. Settle compares two snapshots pair by pair and hands the differences to Withdraw
 * and Offer, which read the sender's devices from the client registry at that moment and pass each
 * matching one to the media area. The first snapshot has to be taken before the change and the
 * second after it; otherwise the sights are equal and nothing is sent.
 */
#include "processor/conference/ConferenceMedia.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "common/Logger.h"
#include "processor/conference/StreamOffer.h"
#include "processor/media/Media.h"
#include "processor/media/TranslatorPool.h"
#include "processor/registry/ClientContainer.h"
#include "proto/CmdDeviceDisconnect.h"

namespace Processor {

// The index maps a session to its position, not to an entry's address, so a copied or moved
// snapshot still fits its own vector. The body reads presence_ because the argument has already
// been moved from.
ConferenceMedia::Snapshot::Snapshot(ConferenceContainer::Presence presence)
    : presence_(std::move(presence)) {
    index_.reserve(presence_.clients.size());
    for (size_t i = 0; i < presence_.clients.size(); ++i) {
        index_.emplace(presence_.clients[i].session.get(), i);
    }
}

// The pointer leads into this snapshot's own entries, so it must not be kept longer than the
// snapshot.
const ConferenceMedia::Entry* ConferenceMedia::Snapshot::Find(const IWSSession* session) const {
    const auto it = index_.find(session);
    return it == index_.end() ? nullptr : &presence_.clients[it->second];
}

Sight ConferenceMedia::Snapshot::Of(const Entry& sender, const Entry& viewer) const {
    return Sight::Of(presence_.type, sender, viewer);
}

Sight ConferenceMedia::Snapshot::Of(const Session& sender, const Session& viewer) const {
    const Entry* from = Find(sender.get());
    const Entry* to = Find(viewer.get());
    return from == nullptr || to == nullptr ? Sight{} : Of(*from, *to);
}

// The trailing false asks for the loose sight; Of leaves it out. Settle compares strict sights
// only.
Sight ConferenceMedia::Snapshot::Shown(const Entry& sender, const Entry& viewer) const {
    return Sight::Of(presence_.type, sender, viewer, false);
}

ConferenceMedia::ConferenceMedia(const Parts& parts)
    : clients_(parts.clients), conferences_(parts.conferences), media_(parts.media) {}

ConferenceMedia::Snapshot ConferenceMedia::Take(const ConferenceKey& conference) const {
    return Snapshot(conferences_.GetPresence(conference));
}

void ConferenceMedia::Offer(const Entry& sender, const Session& viewer, const Sight& sight) {
    if (!sight.Any()) return;
    StreamSource source;
    std::string mediaAddress;
    for (const auto& [deviceId, device] : clients_.GetDevices(sender.session)) {
        if (!sight.Allows(device.type)) continue;
        // Name, key and media address are the same for all devices of the sender, so they are
        // fetched once, at the first device the sight allows, and not at all when it allows none.
        if (!source.owner) {
            source.owner = sender.session;
            source.ownerId = sender.id;
            source.ownerName = clients_.GetName(sender.session);
            source.secureKey = clients_.GetSecureKey(sender.session);
            mediaAddress = media_.MediaAddress();
        }
        source.deviceId = static_cast<uint32_t>(deviceId);
        source.device = device;
        OfferDevice(source, viewer, mediaAddress);
    }
}

bool ConferenceMedia::OfferDevice(const StreamSource& source, const Session& viewer,
                                  const std::string& mediaAddress) {
    // A viewer that already receives the device is offered the receiver it has: neither the
    // stream's receivers nor its list grow.
    const TranslatorPool::Receiver placed =
        media_.OfferReceiver(source.owner, viewer, source.deviceId, viewer, "ConnectToConference");
    const auto offer = MakeStreamOffer(source, placed.ssrc, placed, mediaAddress);
    if (!offer) {
        // A full stream, a full viewer or a side that has gone already explains the missing offer;
        // only the remaining case is logged.
        if (!placed.full && !placed.viewerFull && !placed.gone) {
            Common::GetLogger(Common::kSystemLogger)
                ->debug("Processor :: Device {0:d} of client {1:d} is not on the relay",
                        source.deviceId, source.ownerId);
        }
        return false;
    }
    viewer->write(offer->Serialize());
    return true;
}

// Here the sight names what to take away, not what the viewer keeps.
void ConferenceMedia::Withdraw(const Entry& sender, const Session& viewer, const Sight& sight) {
    if (!sight.Any()) return;
    for (const auto& [deviceId, device] : clients_.GetDevices(sender.session)) {
        if (!sight.Allows(device.type)) continue;
        media_.WithdrawDevice(viewer, static_cast<uint32_t>(deviceId), device.type, sender.id);
    }
}

void ConferenceMedia::Settle(const Snapshot& before, const Snapshot& after,
                             const std::vector<int64_t>& users) {
    if (before.Id() == -1 || before.Id() != after.Id()) return;
    const std::vector<Entry>& now = after.Entries();
    // Per entry of `after`: its entry in `before` (null when it joined meanwhile), and whether
    // it belongs to one of the users.
    std::vector<const Entry*> then(now.size());
    // With users = {7}, the pairs from 7 to the others and from the others to 7 are settled, while
    // a pair of two other users is passed over.
    std::vector<char> named(now.size());
    for (size_t i = 0; i < now.size(); ++i) {
        then[i] = before.Find(now[i].session.get());
        named[i] = users.empty() || std::find(users.begin(), users.end(), now[i].id) != users.end();
    }
    for (size_t s = 0; s < now.size(); ++s) {
        if (then[s] == nullptr) continue;
        for (size_t v = 0; v < now.size(); ++v) {
            if (v == s || then[v] == nullptr || !(named[s] || named[v])) continue;
            const Sight was = before.Of(*then[s], *then[v]);
            const Sight is = after.Of(now[s], now[v]);
            if (was == is) continue;
            // If the pair had camera and microphone and now has microphone and demonstration, the
            // camera is withdrawn, the demonstration is offered and the microphone is left
            // running.
            Withdraw(now[s], now[v].session, Sight::Minus(was, is));
            Offer(now[s], now[v].session, Sight::Minus(is, was));
        }
    }
}

ConferenceMedia::Snapshot ConferenceMedia::Settle(const ConferenceKey& conference,
                                                  const Snapshot& before,
                                                  const std::vector<int64_t>& users) {
    Snapshot after = Take(conference);
    Settle(before, after, users);
    return after;
}

void ConferenceMedia::EndStay(const Session& session) { media_.WithdrawConferenceMedia(session); }

// The devices are read from the client registry here, so the call has to come while the owner's
// devices are still held there. The frame does not depend on the viewer: it is serialized once per
// device and copied for each write.
void ConferenceMedia::TellDevicesGone(const Session& owner, int64_t ownerId,
                                      const std::vector<Entry>& viewers) {
    for (const auto& [deviceId, device] : clients_.GetDevices(owner)) {
        const std::string withdrawn =
            Proto::DEVICE_DISCONNECT::Command(device.type, static_cast<uint32_t>(deviceId), ownerId)
                .Serialize();
        for (const Entry& e : viewers) e.session->write(std::string(withdrawn));
    }
}

}  // namespace Processor
