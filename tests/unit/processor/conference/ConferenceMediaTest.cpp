#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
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
#include "processor/registry/UserList.h"
#include "proto/CmdDeviceConnect.h"
#include "proto/CmdDeviceParams.h"
#include "support/LogCapture.h"
#include "support/MediaAreaFixture.h"
#include "support/RecordingSession.h"

namespace {

using Processor::ConferenceContainer;
using Processor::ConferenceKey;
using Processor::ConferenceMedia;
using Processor::MemberGrant;
using Proto::DeviceType;
using Session = std::shared_ptr<IWSSession>;
using json = nlohmann::json;

// The media area as ConferenceMedia meets it, through its seam (the virtual calls other areas
// make): a fake with no relay and no sockets, which records the offers and withdrawals it is
// asked for and answers each offer with a receiver placed on a made-up port.
class RecordingMedia final : public Processor::Media {
public:
    using Media::Media;
    using Call = std::pair<const IWSSession*, uint32_t>;  // viewer, device

    std::string MediaAddress() const override { return "127.0.0.1"; }
    Processor::TranslatorPool::Receiver OfferReceiver(const Session&, const Session& viewer,
                                                      uint32_t deviceId, const Session&,
                                                      std::string_view) override {
        std::lock_guard lock(mutex_);
        offered_.emplace_back(viewer.get(), deviceId);
        Processor::TranslatorPool::Receiver r;
        r.port = 5062;
        r.authorSsrc = deviceId + 1;
        r.ssrc = ++ssrc_;
        return r;
    }
    void WithdrawDevice(const Session& viewer, uint32_t deviceId, DeviceType, int64_t) override {
        std::lock_guard lock(mutex_);
        withdrawn_.emplace_back(viewer.get(), deviceId);
    }
    void WithdrawConferenceMedia(const Session& session) override {
        std::lock_guard lock(mutex_);
        ended_.push_back(session.get());
    }

    // What was asked since the last call, each list sorted.
    std::vector<Call> TakeOffered() { return Drain(offered_); }
    std::vector<Call> TakeWithdrawn() { return Drain(withdrawn_); }
    std::vector<const IWSSession*> Ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    std::vector<Call> Drain(std::vector<Call>& calls) {
        std::lock_guard lock(mutex_);
        std::vector<Call> out;
        out.swap(calls);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::mutex mutex_;
    uint32_t ssrc_ = 7000;
    std::vector<Call> offered_;             // guarded by mutex_
    std::vector<Call> withdrawn_;           // guarded by mutex_
    std::vector<const IWSSession*> ended_;  // guarded by mutex_
};

// Real registries, the fake media area and the class under test.
struct World {
    static constexpr int64_t kId = 7;

    mvtest::LogCapture logs;
    Processor::ClientContainer clients;
    ConferenceContainer conferences;
    Processor::UserList users;
    Processor::BlobManager blobs{clients, conferences, users};
    RecordingMedia media{
        Processor::Media::Parts{clients, conferences, blobs, [] { return "127.0.0.1"; }}};
    ConferenceMedia area{ConferenceMedia::Parts{clients, conferences, media}};

    explicit World(Proto::ConferenceType type) {
        conferences.AddConference("room", kId, "Room", "", type, 1, 0, false);
    }

    // A logged-on participant with every media flag on and one device of each kind given.
    Session Join(int64_t user, uint32_t grants, std::vector<DeviceType> kinds) {
        auto s = std::make_shared<mvtest::RecordingSession>();
        clients.AddClient(s, Proto::MemberType::User, "u" + std::to_string(user),
                          "User " + std::to_string(user), user, {}, 0, 0, 0, "key", "", "");
        for (const DeviceType kind : kinds) {
            clients.AddDevice(s, Device(user, kind), kind, 0, "device", "");
        }
        conferences.AddClient(ConferenceKey::Id(kId), user, s, grants, 0, true, true, true);
        return s;
    }
    // The device id a participant's device of that kind has here.
    static int32_t Device(int64_t user, DeviceType kind) {
        return static_cast<int32_t>(user * 100 + static_cast<int32_t>(kind));
    }
    ConferenceMedia::Snapshot Take() { return area.Take(ConferenceKey::Id(kId)); }
    // The join's offer: what the viewer may receive of the sender, as the snapshot shows it.
    void OfferAtJoin(const Session& sender, const Session& viewer) {
        const ConferenceMedia::Snapshot now = Take();
        const auto* from = now.Find(sender.get());
        ASSERT_NE(from, nullptr);
        area.Offer(*from, viewer, now.Of(sender, viewer));
    }
};

// Kinds of device, as bits of a row.
constexpr int C = 1, M = 2, D = 4, O = 8;
constexpr DeviceType kOther = static_cast<DeviceType>(9);
const std::pair<DeviceType, int> kKinds[] = {{DeviceType::Camera, C},
                                             {DeviceType::Microphone, M},
                                             {DeviceType::Demonstration, D},
                                             {kOther, O}};

constexpr int64_t kSender = 5;
constexpr int64_t kViewer = 6;

// A right given (then taken back): to the sender (speaking) or to the viewer.
struct Right {
    const char* name;
    std::function<void(World&, const Session& sender, bool give)> apply;
};
const Right kSpeaking{"the sender speaks", [](World& w, const Session& sender, bool give) {
                          w.conferences.SetClientSpeaker(ConferenceKey::Id(World::kId), sender,
                                                         give);
                      }};
const Right kSilenced{"the sender is silenced", [](World& w, const Session& sender, bool give) {
                          w.conferences.SetClientSpeaker(ConferenceKey::Id(World::kId), sender,
                                                         !give);
                      }};
const Right kPresenter{"the viewer presents", [](World& w, const Session&, bool give) {
                           w.conferences.SetClientPresenter(World::kId, kViewer, give);
                       }};
const Right kDeaf{"the viewer is deaf", [](World& w, const Session&, bool give) {
                      w.conferences.SetClientGrants(World::kId, kViewer,
                                                    give ? MemberGrant::deaf : 0);
                  }};

// Each device kind by each right in each conference type: what the viewer is offered at her
// join (`before`), and, once the right is given, what it lets her receive (`with`). The settle
// of the change offers exactly what it gave and withdraws exactly what it took; the settle of
// the change back does the inverse.
TEST(ConferenceMedia, EachKindFollowsEachRightInEachConferenceType) {
    constexpr auto kPlain = Proto::ConferenceType::Undefined;
    constexpr auto kSymmetric = Proto::ConferenceType::Symmetric;
    constexpr auto kHearAll = static_cast<Proto::ConferenceType>(3);
    struct Row {
        const char* name;
        Proto::ConferenceType type;
        uint32_t sender;  // the sender's word at the start (a symmetric join makes a speaker)
        const Right& right;
        int before;
        int with;
    };
    // clang-format off
    const Row kRows[] = {
        {"plain",                  kPlain,     0,                    kSpeaking,  O,             C | M | D | O},
        {"plain",                  kPlain,     0,                    kPresenter, O,             C | M | D | O},
        {"plain",                  kPlain,     0,                    kDeaf,      O,             O},
        {"plain, a speaker",       kPlain,     MemberGrant::speaker, kSilenced,  C | M | D | O, O},
        {"plain, a speaker",       kPlain,     MemberGrant::speaker, kDeaf,      C | M | D | O, C | D | O},
        {"symmetric",              kSymmetric, MemberGrant::speaker, kSilenced,  C | M | D | O, C | M | D | O},
        {"symmetric",              kSymmetric, MemberGrant::speaker, kPresenter, C | M | D | O, C | M | D | O},
        {"symmetric",              kSymmetric, MemberGrant::speaker, kDeaf,      C | M | D | O, C | D | O},
        {"hear-all",               kHearAll,   0,                    kSpeaking,  M | O,         C | M | D | O},
        {"hear-all",               kHearAll,   0,                    kPresenter, M | O,         C | M | D | O},
        {"hear-all",               kHearAll,   0,                    kDeaf,      M | O,         O},
    };
    // clang-format on
    for (const Row& r : kRows) {
        for (const auto& [kind, bit] : kKinds) {
            SCOPED_TRACE(std::string(r.name) + ", " + r.right.name + ", kind " +
                         std::to_string(static_cast<int>(kind)));
            World w(r.type);
            const Session sender = w.Join(kSender, r.sender, {kind});
            const Session viewer = w.Join(kViewer, 0, {});
            const RecordingMedia::Call call{viewer.get(), World::Device(kSender, kind)};
            const auto only = [&](bool yes) {
                return yes ? std::vector<RecordingMedia::Call>{call}
                           : std::vector<RecordingMedia::Call>{};
            };

            w.OfferAtJoin(sender, viewer);
            EXPECT_EQ(w.media.TakeOffered(), only(r.before & bit)) << "at the join";

            const ConferenceMedia::Snapshot unchanged = w.Take();
            r.right.apply(w, sender, true);
            w.area.Settle(ConferenceKey::Id(World::kId), unchanged, {});
            EXPECT_EQ(w.media.TakeOffered(), only((r.with & ~r.before) & bit)) << "given";
            EXPECT_EQ(w.media.TakeWithdrawn(), only((r.before & ~r.with) & bit)) << "given";

            const ConferenceMedia::Snapshot given = w.Take();
            r.right.apply(w, sender, false);
            w.area.Settle(ConferenceKey::Id(World::kId), given, {});
            EXPECT_EQ(w.media.TakeOffered(), only((r.before & ~r.with) & bit)) << "taken back";
            EXPECT_EQ(w.media.TakeWithdrawn(), only((r.with & ~r.before) & bit)) << "taken back";
        }
    }
}

// A change that alters one pair's sight settles that pair and no other: Alice speaks with a
// camera and a microphone, Bob and Carol listen, Dave listens with a microphone of his own
// (which nobody but himself hears). Bob made deaf loses Alice's microphone, and nothing else
// moves; a session that joined between the two snapshots is left to its join, the users named
// narrow the pairs, and a snapshot settled against itself changes nothing.
TEST(ConferenceMedia, ASettleActsOnThePairsWhoseSightChanged) {
    World w(Proto::ConferenceType::Undefined);
    const Session alice =
        w.Join(1, MemberGrant::speaker, {DeviceType::Camera, DeviceType::Microphone});
    const Session bob = w.Join(2, 0, {});
    const Session carol = w.Join(3, 0, {});
    const Session dave = w.Join(4, 0, {DeviceType::Microphone});
    const RecordingMedia::Call bobsMicrophone{bob.get(), World::Device(1, DeviceType::Microphone)};

    const ConferenceMedia::Snapshot before = w.Take();
    w.conferences.SetClientGrants(World::kId, 2, MemberGrant::deaf);
    const Session late = w.Join(9, 0, {});  // after `before`
    const ConferenceMedia::Snapshot after =
        w.area.Settle(ConferenceKey::Id(World::kId), before, {});
    EXPECT_TRUE(w.media.TakeOffered().empty());
    EXPECT_EQ(w.media.TakeWithdrawn(), std::vector<RecordingMedia::Call>{bobsMicrophone});
    EXPECT_EQ(after.Entries().size(), 5u);

    w.area.Settle(after, after, {});
    EXPECT_TRUE(w.media.TakeOffered().empty());
    EXPECT_TRUE(w.media.TakeWithdrawn().empty());

    // The way back, once for users that take no part in the pair, then for Bob.
    w.conferences.SetClientGrants(World::kId, 2, 0);
    const ConferenceMedia::Snapshot back = w.Take();
    w.area.Settle(after, back, {3, 4});
    EXPECT_TRUE(w.media.TakeOffered().empty()) << "Bob is none of the users named";
    w.area.Settle(after, back, {2});
    EXPECT_EQ(w.media.TakeOffered(), std::vector<RecordingMedia::Call>{bobsMicrophone});
    EXPECT_TRUE(w.media.TakeWithdrawn().empty());
    // The offer reached Bob as a receiver announcement of Alice's microphone.
    const auto written = static_cast<mvtest::RecordingSession&>(*bob).Take();
    ASSERT_EQ(written.size(), 1u);
    const json offer = json::parse(written[0])["device_connect"];
    EXPECT_EQ(offer["device_id"], World::Device(1, DeviceType::Microphone));
    EXPECT_EQ(offer["client_id"], 1);
    EXPECT_EQ(offer["connect_type"], 2);

    // Snapshots of different conferences, or of none, settle nothing.
    w.conferences.AddConference("other", 8, "Other", "", Proto::ConferenceType::Undefined, 1, 0,
                                false);
    w.area.Settle(w.area.Take(ConferenceKey::Id(8)), back, {});
    w.area.Settle(ConferenceMedia::Snapshot(), back, {});
    EXPECT_TRUE(w.media.TakeOffered().empty());
    EXPECT_TRUE(w.media.TakeWithdrawn().empty());
    (void)carol, (void)dave, (void)late;
}

// A snapshot answers a sight only between sessions it holds; a leave ends the stay's media and
// tells those who stay that each of the leaver's devices is gone.
TEST(ConferenceMedia, SnapshotsAndLeaves) {
    World w(Proto::ConferenceType::Undefined);
    const Session alice = w.Join(1, MemberGrant::speaker, {DeviceType::Camera});
    const Session bob = w.Join(2, 0, {});
    const Session outsider = std::make_shared<mvtest::RecordingSession>();
    const ConferenceMedia::Snapshot now = w.Take();
    EXPECT_TRUE(now.Of(alice, bob).camera);
    EXPECT_FALSE(now.Of(alice, outsider).Any());
    EXPECT_FALSE(now.Of(outsider, bob).Any());
    EXPECT_EQ(now.Find(outsider.get()), nullptr);
    EXPECT_EQ(w.area.Take(ConferenceKey::Tag("none")).Id(), -1);

    w.conferences.DeleteClient(ConferenceKey::Id(World::kId), alice);
    w.area.EndStay(alice);
    w.area.TellDevicesGone(alice, 1, w.conferences.GetClients(ConferenceKey::Id(World::kId)));
    EXPECT_EQ(w.media.Ended(), std::vector<const IWSSession*>{alice.get()});
    const auto told = static_cast<mvtest::RecordingSession&>(*bob).Take();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(
        json::parse(told[0])["device_disconnect"],
        (json{{"type", 1}, {"device_id", World::Device(1, DeviceType::Camera)}, {"client_id", 1}}));
}

// Over the real relay: what a settle withdraws takes every receiver the viewer holds of the
// device with it and is told once; settling the same change again tells nothing.
class ConferenceMediaRelayTest : public mvtest::MediaAreaFixture {};

TEST_F(ConferenceMediaRelayTest, AWithdrawalTakesTheViewersReceiversAndIsToldOnce) {
    conferences_.AddConference("room", 7, "Room", "", Proto::ConferenceType::Undefined, 1, 0,
                               false);
    const auto join = [&](int64_t id, uint32_t grants) {
        auto s = std::make_shared<mvtest::RecordingSession>();
        clients_.AddClient(s, Proto::MemberType::User, "u" + std::to_string(id), "User", id, {}, 0,
                           0, 0, std::string(64, 'k'), "", "");
        conferences_.AddClient(ConferenceKey::Id(7), id, s, grants, 0, false, false, false);
        return s;
    };
    const auto alice = join(1001, MemberGrant::speaker);
    const auto bob = join(1002, 0);
    std::vector<uint32_t> devices;
    for (const DeviceType kind : {DeviceType::Camera, DeviceType::Microphone}) {
        media_->GetNewDeviceParams(alice, {});
        const json params = json::parse(alice->Take().back())["device_params"];
        Proto::DEVICE_CONNECT::Command cmd;
        cmd.device_type = kind;
        cmd.device_id = params["id"].get<uint32_t>();
        cmd.author_ssrc = params["ssrc"].get<uint32_t>();
        media_->AddCaptureDevice(alice, cmd);
        devices.push_back(cmd.device_id);
    }
    ASSERT_EQ(clients_.GetSSRCs(bob).size(), 2u) << "Bob receives both";
    bob->Take();

    ConferenceMedia area({clients_, conferences_, *media_});
    const ConferenceMedia::Snapshot before = area.Take(ConferenceKey::Id(7));
    conferences_.SetClientGrants(7, 1001, 0);  // Alice no longer speaks
    const ConferenceMedia::Snapshot after = area.Settle(ConferenceKey::Id(7), before, {1001});
    EXPECT_TRUE(clients_.GetSSRCs(bob).empty());
    EXPECT_EQ(media_->Translators().GetStatsSnapshot().active_receivers, 0u);
    std::vector<uint32_t> told;
    for (const std::string& frame : bob->Take()) {
        const json f = json::parse(frame);
        if (f.contains("device_disconnect")) told.push_back(f["device_disconnect"]["device_id"]);
    }
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, devices);

    area.Settle(after, area.Take(ConferenceKey::Id(7)), {});
    EXPECT_TRUE(bob->Take().empty());
}

}  // namespace
