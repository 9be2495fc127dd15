#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/Sight.h"

class IWSSession;

namespace Processor {

class ClientContainer;
class Media;
struct StreamSource;

// Who receives what in a live conference: the sights of its participants taken in one hold of
// the registry (Snapshot), a participant's devices offered to a viewer through the relay or
// withdrawn from one, and the settle after a change of who may receive what (a grant change,
// the speaker bit, an administrator's member save or switch, a change of the conference's
// type): it withdraws exactly what the sight before let through and the sight after does not,
// and offers exactly what the sight after lets through and the sight before did not, so that
// each change and its undoing mirror each other. The join offers the joiner what she may
// receive, and a leave or a shutdown ends the stay's media, through here too.
//
// Holds references to the registries and the media area, which outlive it. Any thread,
// concurrently; no registry lock is held while it offers, withdraws or writes.
class ConferenceMedia {
public:
    using Session = std::shared_ptr<IWSSession>;
    using Entry = ConferenceContainer::Client;

    // One conference's connected entries as one hold of the registry gave them, and the sight
    // of every ordered pair of them on that one state.
    class Snapshot {
    public:
        Snapshot() = default;
        explicit Snapshot(ConferenceContainer::Presence presence);

        // -1 when the conference was not held.
        int64_t Id() const { return presence_.id; }
        Proto::ConferenceType Type() const { return presence_.type; }
        // In joining order.
        const std::vector<Entry>& Entries() const { return presence_.clients; }
        // The session's entry; null when it was not connected.
        const Entry* Find(const IWSSession* session) const;
        // What the viewer may receive of the sender (the strict sight).
        Sight Of(const Entry& sender, const Entry& viewer) const;
        // The same by session: nothing when either was not connected.
        Sight Of(const Session& sender, const Session& viewer) const;
        // What a member list shows the viewer of the sender (the loose sight).
        Sight Shown(const Entry& sender, const Entry& viewer) const;

    private:
        ConferenceContainer::Presence presence_;
        std::unordered_map<const IWSSession*, size_t> index_;
    };

    struct Parts {
        ClientContainer& clients;
        ConferenceContainer& conferences;
        Media& media;
    };
    explicit ConferenceMedia(const Parts& parts);
    ConferenceMedia(const ConferenceMedia&) = delete;
    ConferenceMedia& operator=(const ConferenceMedia&) = delete;

    // The conference as it stands now, in one hold of the registry.
    Snapshot Take(const ConferenceKey& conference) const;

    // Each device of the sender that `sight` lets through, offered to the viewer: the receiver
    // it holds of the device already (a rejoin, an announcement that reached it first), or a
    // fresh one the relay places and keeps. A device the relay holds no stream of, or a viewer
    // or sender who has left meanwhile, is offered nothing.
    void Offer(const Entry& sender, const Session& viewer, const Sight& sight);
    // Each device of the sender of a kind that `sight` marks, withdrawn from the viewer: every
    // receiver of it the viewer holds leaves the stream and its list, and the viewer is told the
    // device is gone.
    void Withdraw(const Entry& sender, const Session& viewer, const Sight& sight);

    // After a change: for each ordered pair of distinct entries of `after` of which either
    // belongs to one of `users` (every pair when users is empty), what the pair's sight in
    // `before` let through and its sight in `after` does not is withdrawn, then what `after`
    // lets through and `before` did not is offered. A pair that `before` does not hold (a
    // session that joined meanwhile, whose join offers it what it may receive) and a snapshot
    // of another conference change nothing.
    void Settle(const Snapshot& before, const Snapshot& after, const std::vector<int64_t>& users);
    // The same with `after` taken now; answers it.
    Snapshot Settle(const ConferenceKey& conference, const Snapshot& before,
                    const std::vector<int64_t>& users);

    // The media of a session's stay that has ended (its entry already taken out): its streams
    // lose their receivers there and its receivers leave the streams there.
    void EndStay(const Session& session);
    // Each viewer told that each device of the owner is gone (the owner has left).
    void TellDevicesGone(const Session& owner, int64_t ownerId, const std::vector<Entry>& viewers);

private:
    // One device offered through the relay; false when nothing was offered.
    bool OfferDevice(const StreamSource& source, const Session& viewer,
                     const std::string& mediaAddress);

    ClientContainer& clients_;
    ConferenceContainer& conferences_;
    Media& media_;
};

}  // namespace Processor
