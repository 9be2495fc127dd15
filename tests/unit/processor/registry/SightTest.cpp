/*
 * Checks what one conference participant may see and hear of another. The visibility tests put
 * sessions into a fresh ConferenceContainer, and SightIn takes the registry's presence list, picks
 * out sender and receiver by session and hands both entries to Sight::Of. Because the presence is
 * read again on each call, a test can change a device or a grant in the registry and ask again.
 * The last test needs no registry: it builds Sight values by hand and checks Allows, Governs and
 * Minus on them.
 */
#include <gtest/gtest.h>

#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/Sight.h"
#include "support/RecordingSession.h"

namespace Processor {
namespace {

using mvtest::NewSession;
using Proto::DeviceType;

constexpr uint32_t kSpeaker = MemberGrant::speaker;
constexpr uint32_t kPresenter = MemberGrant::presenter;
constexpr uint32_t kDeaf = MemberGrant::deaf;

using Session = ConferenceContainer::Session;

// The sight of `sender` from `receiver` in the conference under the tag as the registry holds it
// now; nothing when either is not connected there.
Sight SightIn(const ConferenceContainer& reg, const char* tag, const Session& sender,
              const Session& receiver, bool strict) {
    // Held in a local for the whole function, because from and to point into its client list.
    const ConferenceContainer::Presence here = reg.GetPresence(ConferenceKey::Tag(tag));
    const ConferenceContainer::Client* from = nullptr;
    const ConferenceContainer::Client* to = nullptr;
    for (const auto& e : here.clients) {
        // Two separate tests rather than an else: when sender and receiver are the same session,
        // both pointers must end up on the one entry.
        if (e.session == sender) from = &e;
        if (e.session == receiver) to = &e;
    }
    // A missing conference has an empty client list, so it ends in the same empty Sight as a
    // missing participant.
    return from == nullptr || to == nullptr ? Sight{} : Sight::Of(here.type, *from, *to, strict);
}

// The rows expect the camera when the sender's devices are on and at least one of these holds: own
// session, type 1, sender is speaker, receiver is presenter, or no restriction. The microphone
// follows the same conditions, with type 3 also opening it, but a deaf receiver hears nothing
// unless it is the sender itself.
struct Row {
    const char* name;
    int32_t type;  // conference type
    uint32_t senderGrants;
    bool devicesOn;  // sender's camera, microphone and demonstration
    // Not used when same is true, since no second participant is added then; "deaf self" takes its
    // deaf bit from senderGrants.
    uint32_t receiverGrants;
    bool same;  // receiver is the sender's own session
    bool restricted;
    bool camera;      // expected: sees the camera / demonstration
    bool microphone;  // expected: hears the microphone
};

// One truth table over speaker, presenter, deaf, conference type, restriction, same session
// and devices on/off. Camera and demonstration follow the same rule.
// clang-format off
const Row kRows[] = {
    // name, conference type, sender grants, devices on, receiver grants, same, restricted,
    // expected camera, expected microphone
    {"non-speaker, other, restricted", 0, 0, true, 0, false, true, false, false},
    {"non-speaker, self", 0, 0, true, 0, true, true, true, true},
    {"non-speaker, presenter receiver", 0, 0, true, kPresenter, false, true, true, true},
    {"speaker, other", 0, kSpeaker, true, 0, false, true, true, true},
    {"non-speaker, unrestricted", 0, 0, true, 0, false, false, true, true},
    {"devices off, presenter receiver", 0, kSpeaker, false, kPresenter, false, false, false, false},
    {"devices off, self", 0, 0, false, 0, true, true, false, false},
    {"speaker, deaf receiver", 0, kSpeaker, true, kDeaf, false, true, true, false},
    {"deaf receiver, unrestricted", 0, 0, true, kDeaf, false, false, true, false},
    {"deaf presenter receiver", 0, 0, true, kDeaf | kPresenter, false, true, true, false},
    {"deaf self", 0, kDeaf, true, kDeaf, true, true, true, true},
    {"type 3, non-speaker, restricted", 3, 0, true, 0, false, true, false, true},
    {"type 3, deaf receiver", 3, kSpeaker, true, kDeaf, false, true, true, false},
    {"type 3, devices off", 3, 0, false, 0, false, true, false, false},
    {"type 1, everyone speaks", 1, 0, true, 0, false, true, true, true},
    {"type 1, deaf receiver", 1, 0, true, kDeaf, false, true, true, false},
};
// clang-format on

TEST(Sight, TruthTable) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        // A new registry per row, so tag "t" and users 5 and 6 start without grants or devices
        // from the row before.
        ConferenceContainer reg;
        reg.AddConference("t", 1, "", "", static_cast<Proto::ConferenceType>(r.type), 1, 0, false);
        auto sender = NewSession();
        // Sharing the session pointer is what makes a row a self view: SightIn then finds one
        // entry for both roles.
        auto receiver = r.same ? sender : NewSession();
        reg.TryAddClient(ConferenceKey::Tag("t"), 5, sender, r.senderGrants, 0, r.devicesOn,
                         r.devicesOn, r.devicesOn);
        // The receiver's own devices are on in all such rows, so the "devices off" rows show that
        // the sender's devices decide.
        if (!r.same)
            reg.TryAddClient(ConferenceKey::Tag("t"), 6, receiver, r.receiverGrants, 1, true, true,
                             true);
        const Sight s = SightIn(reg, "t", sender, receiver, r.restricted);
        EXPECT_EQ(s.camera, r.camera);
        EXPECT_EQ(s.demonstration, r.camera);
        EXPECT_EQ(s.microphone, r.microphone);
        // Holds in every row, even with devices off, a deaf receiver or the restriction on.
        EXPECT_TRUE(s.other) << "a kind the rule does not govern passes between participants";
    }
}

TEST(Sight, OneDeviceOnAtATime) {
    ConferenceContainer reg;
    reg.AddConference("t", 1, "", "", Proto::ConferenceType::Undefined, 1, 0, false);
    auto s = NewSession();
    auto r = NewSession();
    // Only the last device flag is set, and it is the demonstration. The sender is a speaker and
    // the receiver has no grants, so under the restriction the speaker grant is what lets anything
    // through.
    reg.TryAddClient(ConferenceKey::Tag("t"), 5, s, kSpeaker, 0, false, false, true);
    reg.TryAddClient(ConferenceKey::Tag("t"), 6, r, 0, 1, false, false, false);
    EXPECT_FALSE(SightIn(reg, "t", s, r, true).camera);
    EXPECT_TRUE(SightIn(reg, "t", s, r, true).demonstration);
    EXPECT_FALSE(SightIn(reg, "t", s, r, true).microphone);
    reg.SetClientHasDemonstration(ConferenceKey::Tag("t"), s, false);
    reg.SetClientHasCamera(ConferenceKey::Tag("t"), s, true);
    EXPECT_TRUE(SightIn(reg, "t", s, r, true).camera);
    EXPECT_FALSE(SightIn(reg, "t", s, r, true).demonstration);
    // A non-speaker becomes visible to everyone once made a speaker.
    reg.SetClientSpeaker(ConferenceKey::Tag("t"), s, false);
    // The camera is still on here; losing the speaker grant alone hides it.
    EXPECT_FALSE(SightIn(reg, "t", s, r, true).camera);
    reg.SetClientSpeaker(ConferenceKey::Tag("t"), s, true);
    EXPECT_TRUE(SightIn(reg, "t", s, r, true).camera);
}

// What is asked of a conference or a participant the registry does not hold shows nothing.
TEST(Sight, UnknownConferenceOrParticipantGivesNothing) {
    ConferenceContainer reg;
    reg.AddConference("t", 1, "", "", Proto::ConferenceType::Undefined, 1, 0, false);
    auto s = NewSession();
    auto r = NewSession();
    auto outsider = NewSession();
    // Speaker and presenter with all devices on: nothing but absence can explain an empty result
    // below.
    reg.TryAddClient(ConferenceKey::Tag("t"), 5, s, kSpeaker, 0, true, true, true);
    reg.TryAddClient(ConferenceKey::Tag("t"), 6, r, kPresenter, 1, true, true, true);
    EXPECT_EQ(reg.GetPresence(ConferenceKey::Tag("x")).id, -1);
    EXPECT_TRUE(reg.GetPresence(ConferenceKey::Tag("x")).clients.empty());
    EXPECT_EQ(reg.GetPresenceOf(outsider).id, -1);
    EXPECT_EQ(reg.GetPresenceOf(r).id, 1);
    // The first argument comes back as sender and the second as viewer, here users 5 and 6.
    const ConferenceContainer::Pair pair = reg.GetPairOf(s, r);
    ASSERT_TRUE(pair.found);
    EXPECT_EQ(pair.sender.id, 5);
    EXPECT_EQ(pair.viewer.id, 6);
    EXPECT_FALSE(reg.GetPairOf(outsider, r).found);
    EXPECT_FALSE(reg.GetPairOf(s, outsider).found);
    EXPECT_FALSE(reg.GetPairOf(nullptr, r).found);
    struct Case {
        const char* name;
        const char* tag;
        Session sender, receiver;
    };
    const Case kCases[] = {
        {"unknown tag", "x", s, r},
        {"receiver not connected", "t", s, outsider},
        {"sender not connected", "t", outsider, r},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Lifting the restriction must not reveal anything when a participant is absent.
        for (bool restricted : {true, false}) {
            EXPECT_FALSE(SightIn(reg, c.tag, c.sender, c.receiver, restricted).Any());
        }
    }
}

// One test per kind: each governed kind follows its own bit, any other kind the `other` bit.
TEST(Sight, EachKindFollowsItsOwnBit) {
    struct Case {
        DeviceType type;
        Sight sight;
        bool allowed;
    };
    const auto sight = [](bool camera, bool microphone, bool demonstration, bool other) {
        Sight s;
        s.camera = camera, s.microphone = microphone, s.demonstration = demonstration;
        s.other = other;
        return s;
    };
    // Governed kinds come in pairs: first with just their own bit set, then with all bits but
    // their own, so reading a wrong bit fails one of the two. Value 9 and Undefined are not
    // governed and go by other.
    const Case kCases[] = {
        {DeviceType::Camera, sight(true, false, false, false), true},
        {DeviceType::Camera, sight(false, true, true, true), false},
        {DeviceType::Demonstration, sight(false, false, true, false), true},
        {DeviceType::Demonstration, sight(true, true, false, true), false},
        {DeviceType::Microphone, sight(false, true, false, false), true},
        {DeviceType::Microphone, sight(true, false, true, true), false},
        {static_cast<DeviceType>(9), sight(false, false, false, true), true},
        {DeviceType::Undefined, sight(true, true, true, false), false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(c.sight.Allows(c.type), c.allowed);
        EXPECT_EQ(Sight::Governs(c.type), c.type == DeviceType::Camera ||
                                              c.type == DeviceType::Demonstration ||
                                              c.type == DeviceType::Microphone);
    }
    // What a change took away and what it gave, kind by kind.
    const Sight was = sight(true, true, false, true);
    // Between the two the camera goes, the demonstration comes, and microphone and other stay.
    // Minus keeps the bits set in its first argument and clear in its second, so was minus is
    // leaves the camera and the reverse leaves the demonstration.
    const Sight is = sight(false, true, true, true);
    EXPECT_EQ(Sight::Minus(was, is), sight(true, false, false, false));
    EXPECT_EQ(Sight::Minus(is, was), sight(false, false, true, false));
    EXPECT_FALSE(Sight::Minus(was, was).Any());
}

}  // namespace
}  // namespace Processor
