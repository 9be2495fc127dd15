// A change of a live conference's type with a few hundred participants: who receives what is
// settled after it, over the real conference and client registries. The media area is a
// stand-in that counts offers and withdrawals (no relay runs), so the figures are the settle's
// own work: reading who is there, deciding, and offering or withdrawing what changed.
//
// The conference: every 10th participant speaks with a camera and a microphone, every 50th
// presents, the others listen with their cameras on and, one in 30 of them, a microphone open.
// Each participant receives the speakers' six dozen streams. The type goes from plain to
// hear-all and back, one change an iteration: the open microphones of the listeners are offered
// to everybody, then withdrawn.
//
// Figure and reference from the same run:
// - the settle as it is: one snapshot of the conference before the change and one after,
//   each pair's sight compared, what changed offered or withdrawn (ConferenceMedia);
// - beside the settle as it was (a copy kept here): every pair's sights taken under the
//   registry's lock before and after, then, for every pair with any kind hidden, changed or
//   not, the viewer's receivers read and the three tests asked again of the registry, one hold
//   each, before what it holds of a hidden device is withdrawn. The counters give each settle's
//   offers and withdrawals, which are the same on both paths, and the old settle's holds of the
//   registry's lock (the change itself aside); the settle as it is holds it twice by
//   construction, one snapshot before the change and one after.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "processor/conference/ConferenceMedia.h"
#include "processor/media/Media.h"
#include "processor/media/TranslatorPool.h"
#include "processor/messaging/BlobManager.h"
#include "processor/registry/ClientContainer.h"
#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/MemberGrant.h"
#include "processor/registry/SpeakerRule.h"
#include "processor/registry/UserList.h"
#include "support/RatioMain.h"
#include "tests/support/RecordingSession.h"

namespace {

using Processor::ConferenceContainer;
using Processor::ConferenceKey;
using Processor::ConferenceMedia;
using Processor::MemberGrant;
using Proto::DeviceType;
using Session = std::shared_ptr<IWSSession>;
using Entry = ConferenceContainer::Client;

constexpr int64_t kId = 7;
constexpr auto kPlain = Proto::ConferenceType::Undefined;
constexpr auto kHearAll = static_cast<Proto::ConferenceType>(3);

// The media area without a relay: offers answer a receiver, and what a viewer holds is kept so
// that the old path's test of a held receiver finds what the offers placed.
class CountingMedia final : public Processor::Media {
public:
    using Media::Media;

    std::string MediaAddress() const override { return "127.0.0.1"; }
    Processor::TranslatorPool::Receiver OfferReceiver(const Session&, const Session& viewer,
                                                      uint32_t deviceId, const Session&,
                                                      std::string_view) override {
        std::lock_guard lock(mutex_);
        ++offers;
        held_.emplace(viewer.get(), deviceId);
        Processor::TranslatorPool::Receiver r;
        r.port = 5062;
        r.authorSsrc = deviceId + 1;
        r.ssrc = deviceId + 2;
        return r;
    }
    void WithdrawDevice(const Session& viewer, uint32_t deviceId, DeviceType, int64_t) override {
        std::lock_guard lock(mutex_);
        ++withdrawals;
        held_.erase({viewer.get(), deviceId});
    }
    // The relay's answer to "does the viewer hold a receiver of the device" (ReceiverOf).
    bool Holds(const Session& viewer, uint32_t deviceId) {
        std::lock_guard lock(mutex_);
        return held_.count({viewer.get(), deviceId}) != 0;
    }

    int64_t offers = 0;
    int64_t withdrawals = 0;

private:
    std::mutex mutex_;
    std::set<std::pair<const IWSSession*, uint32_t>> held_;  // guarded by mutex_
};

// The conference with its participants, their devices and what they receive.
struct Room {
    Processor::ClientContainer clients;
    ConferenceContainer conferences;
    Processor::UserList users;
    Processor::BlobManager blobs{clients, conferences, users};
    CountingMedia media{
        Processor::Media::Parts{clients, conferences, blobs, [] { return "127.0.0.1"; }}};
    ConferenceMedia area{ConferenceMedia::Parts{clients, conferences, media}};
    std::vector<Session> sessions;

    explicit Room(int n) {
        conferences.AddConference("room", kId, "Room", "", kPlain, 1, 0, false);
        std::vector<uint32_t> streams;
        for (int i = 0; i < n; ++i) {
            auto s = std::make_shared<mvtest::RecordingSession>(
                mvtest::SessionOptions{.record = false});
            sessions.push_back(s);
            const int64_t user = 1000 + i;
            clients.AddClient(s, Proto::MemberType::User, "u" + std::to_string(user), "User",
                              user, {}, 0, 0, 0, "key", "", "");
            const bool speaks = i % 10 == 0;
            const bool open = speaks || i % 30 == 7;
            uint32_t grants = speaks ? MemberGrant::speaker : 0;
            if (i % 50 == 1) grants |= MemberGrant::presenter;
            const auto camera = static_cast<int32_t>(10000 + 2 * i);
            clients.AddDevice(s, camera, DeviceType::Camera, 0, "camera", "");
            if (open) clients.AddDevice(s, camera + 1, DeviceType::Microphone, 0, "mic", "");
            if (speaks) {
                streams.push_back(static_cast<uint32_t>(camera));
                streams.push_back(static_cast<uint32_t>(camera + 1));
            }
            conferences.AddClient(ConferenceKey::Id(kId), user, s, grants, i, true, open, false);
        }
        // Everybody receives the speakers' streams.
        for (const Session& s : sessions) {
            for (const uint32_t device : streams) {
                clients.AddSSRC(s, device + 50000);
                media.OfferReceiver(nullptr, s, device, s, "");
            }
        }
        media.offers = 0;
    }

    void Retype(Proto::ConferenceType type) {
        conferences.UpdateConference(kId, "room", "Room", "", type, 1, 0, false,
                                     &Processor::SpeakerRule::Speaks);
    }
};

// --- the settle as it was: a copy of the old code, over a copy of the registry's state -------

// What the registry held and how it answered the three tests, pair by pair, each under its lock.
class OldRegistry {
public:
    explicit OldRegistry(const ConferenceContainer& source) {
        const ConferenceContainer::Presence here = source.GetPresence(ConferenceKey::Id(kId));
        type_ = here.type;
        clients_ = here.clients;
    }
    // The change itself (not counted: both paths make it once).
    void SetType(Proto::ConferenceType type) {
        std::unique_lock lock(mutex_);
        type_ = type;
    }

    struct Sight {
        Session sender;
        int64_t sender_id = 0;
        Session viewer;
        bool camera = false;
        bool microphone = false;
        bool demonstration = false;
    };
    std::vector<Sight> GetSights() const {
        std::vector<Sight> sights;
        std::shared_lock lock(mutex_);
        ++holds;
        for (const Entry& from : clients_) {
            for (const Entry& to : clients_) {
                if (from.session == to.session) continue;
                sights.push_back({from.session, from.id, to.session,
                                  Sees(from, to, &Entry::has_camera), Hears(from, to),
                                  Sees(from, to, &Entry::has_demonstration)});
            }
        }
        return sights;
    }
    bool IsVisible(const Session& sender, const Session& receiver, bool Entry::*flag) const {
        std::shared_lock lock(mutex_);
        ++holds;
        const Entry* to = FindSession(receiver);
        if (to == nullptr) return false;
        const Entry* from = FindSession(sender);
        return from != nullptr && Sees(*from, *to, flag);
    }
    bool IsMicrophoneHear(const Session& sender, const Session& receiver) const {
        std::shared_lock lock(mutex_);
        ++holds;
        const Entry* to = FindSession(receiver);
        if (to == nullptr) return false;
        const Entry* from = FindSession(sender);
        return from != nullptr && Hears(*from, *to);
    }

    mutable int64_t holds = 0;

private:
    const Entry* FindSession(const Session& s) const {
        for (const Entry& e : clients_) {
            if (e.session.get() == s.get()) return &e;
        }
        return nullptr;
    }
    static bool Sees(const Entry& from, const Entry& to, bool Entry::*flag) {
        if (!(from.*flag)) return false;
        if ((from.grants & MemberGrant::speaker) != 0 || (to.grants & MemberGrant::presenter) != 0)
            return true;
        return from.session.get() == to.session.get();
    }
    bool Hears(const Entry& from, const Entry& to) const {
        const bool self = from.session.get() == to.session.get();
        if (!self && (to.grants & MemberGrant::deaf) != 0) return false;
        if (!from.has_microphone) return false;
        if ((to.grants & MemberGrant::presenter) != 0 || static_cast<int32_t>(type_) == 3)
            return true;
        if (self) return true;
        return (from.grants & MemberGrant::speaker) != 0;
    }

    mutable std::shared_mutex mutex_;
    Proto::ConferenceType type_;  // guarded by mutex_
    std::vector<Entry> clients_;  // guarded by mutex_
};

bool Governed(DeviceType t) {
    return t == DeviceType::Camera || t == DeviceType::Microphone || t == DeviceType::Demonstration;
}

// Media::WithdrawHiddenDevices as it was: the viewer's receivers, the three tests again, then
// each hidden device the viewer holds withdrawn.
void OldWithdrawHiddenDevices(Room& room, const OldRegistry& reg, const Session& owner,
                              int64_t ownerId, const Session& viewer) {
    const std::vector<uint32_t> ssrcs = room.clients.GetSSRCs(viewer);
    if (ssrcs.empty()) return;
    const bool camera = reg.IsVisible(owner, viewer, &Entry::has_camera);
    const bool microphone = reg.IsMicrophoneHear(owner, viewer);
    const bool demonstration = reg.IsVisible(owner, viewer, &Entry::has_demonstration);
    for (const auto& [deviceId, device] : room.clients.GetDevices(owner)) {
        const auto id = static_cast<uint32_t>(deviceId);
        const bool allowed = device.type == DeviceType::Camera          ? camera
                             : device.type == DeviceType::Microphone    ? microphone
                             : device.type == DeviceType::Demonstration ? demonstration
                                                                        : false;
        if (!Governed(device.type) || allowed) continue;
        if (!room.media.Holds(viewer, id)) continue;
        room.media.WithdrawDevice(viewer, id, device.type, ownerId);
    }
}

// Conferences::SettleMediaViews as it was, after the type change its caller made.
void OldSettle(Room& room, OldRegistry& reg, const std::vector<OldRegistry::Sight>& before) {
    using Pair = std::pair<const IWSSession*, const IWSSession*>;
    std::map<Pair, const OldRegistry::Sight*> was;
    for (const auto& v : before) was.emplace(Pair(v.sender.get(), v.viewer.get()), &v);
    const std::vector<OldRegistry::Sight> after = reg.GetSights();
    for (const auto& now : after) {
        if (!now.camera || !now.microphone || !now.demonstration) {
            OldWithdrawHiddenDevices(room, reg, now.sender, now.sender_id, now.viewer);
        }
        const auto found = was.find(Pair(now.sender.get(), now.viewer.get()));
        if (found == was.end()) continue;
        const auto& then = *found->second;
        Processor::Sight gained;
        gained.camera = now.camera && !then.camera;
        gained.demonstration = now.demonstration && !then.demonstration;
        gained.microphone = now.microphone && !then.microphone;
        if (!gained.Any()) continue;
        // The offer itself is the same code on both paths.
        Entry sender;
        sender.id = now.sender_id;
        sender.session = now.sender;
        room.area.Offer(sender, now.viewer, gained);
    }
}

void BM_TypeChange(benchmark::State& state) {
    Room room(static_cast<int>(state.range(0)));
    bool hearAll = false;
    for (auto _ : state) {
        hearAll = !hearAll;
        const ConferenceMedia::Snapshot before = room.area.Take(ConferenceKey::Id(kId));
        room.Retype(hearAll ? kHearAll : kPlain);
        room.area.Settle(ConferenceKey::Id(kId), before, {});
    }
    state.counters["offers"] = benchmark::Counter(static_cast<double>(room.media.offers),
                                                  benchmark::Counter::kAvgIterations);
    state.counters["withdrawals"] = benchmark::Counter(
        static_cast<double>(room.media.withdrawals), benchmark::Counter::kAvgIterations);
    // No holds counter: the settle holds the registry's lock twice by construction, Take before
    // the change and Take after it (inside Settle), one snapshot each, and nothing else it
    // calls takes that lock.
}

void BM_RefOldTypeChange(benchmark::State& state) {
    Room room(static_cast<int>(state.range(0)));
    OldRegistry reg(room.conferences);
    bool hearAll = false;
    for (auto _ : state) {
        hearAll = !hearAll;
        const std::vector<OldRegistry::Sight> before = reg.GetSights();
        reg.SetType(hearAll ? kHearAll : kPlain);
        OldSettle(room, reg, before);
    }
    state.counters["offers"] = benchmark::Counter(static_cast<double>(room.media.offers),
                                                  benchmark::Counter::kAvgIterations);
    state.counters["withdrawals"] = benchmark::Counter(
        static_cast<double>(room.media.withdrawals), benchmark::Counter::kAvgIterations);
    state.counters["holds"] = benchmark::Counter(static_cast<double>(reg.holds),
                                                 benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_TypeChange)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefOldTypeChange)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return mvbench::RunWithRatios(argc, argv, {{"BM_TypeChange/300", "BM_RefOldTypeChange/300"}});
}
