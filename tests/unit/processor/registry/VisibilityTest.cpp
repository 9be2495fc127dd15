/*
 * Checks who sees a participant's camera and demonstration and who hears the microphone in a
 * conference. A test creates a conference in a ConferenceContainer, joins a sender and usually a
 * receiver with chosen grants and devices, then asks the three visibility questions for that pair
 * of sessions. The first test walks a table of combinations, the second switches devices and the
 * speaker bit while the conference runs, and the third asks about sessions or tags the registry
 * does not know.
 */
#include "processor/registry/ConferenceContainer.h"

#include <gtest/gtest.h>

#include "support/RecordingSession.h"

namespace Processor {
namespace {

using mvtest::NewSession;

constexpr uint32_t kSpeaker = MemberGrant::speaker;
constexpr uint32_t kPresenter = MemberGrant::presenter;
constexpr uint32_t kDeaf = MemberGrant::deaf;

struct Row {
    const char* name;
    int32_t type;  // conference type
    // The speaker bit opens the sender to everyone in a restricted conference. Without it a type 0
    // conference shows the sender only to a presenter or to itself.
    uint32_t senderGrants;
    bool devicesOn;  // sender's camera, microphone and demonstration
    // Not used when same is set, because then only the sender joins. That is why the "deaf self"
    // row puts the deaf bit in the sender's grants as well.
    uint32_t receiverGrants;
    bool same;  // receiver is the sender's own session
    // When false, a receiver needs neither a presenter bit nor a speaking sender, but a deaf one
    // still hears nothing.
    bool restricted;
    bool camera;      // expected: sees the camera / demonstration
    // Differs from camera in two ways: a deaf receiver hears nobody but itself, and in type 3 a
    // non-speaker is heard though not seen. With the device off both are false, even for the
    // sender itself.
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

TEST(Visibility, TruthTable) {
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        ConferenceContainer reg;
        reg.AddConference("t", 1, "", "", static_cast<Proto::ConferenceType>(r.type), 1, 0, false);
        auto sender = NewSession();
        // For a same row both names hold one session, which is how the registry can tell that the
        // receiver is the sender.
        auto receiver = r.same ? sender : NewSession();
        // One flag drives the three device arguments, so a row cannot mix devices;
        // OneDeviceOnAtATime covers that.
        reg.TryAddClient(ConferenceKey::Tag("t"), 5, sender, r.senderGrants, 0, r.devicesOn,
                         r.devicesOn, r.devicesOn);
        // The sender's session is already in the conference, so a same row must not join it a
        // second time under user 6.
        if (!r.same)
            reg.TryAddClient(ConferenceKey::Tag("t"), 6, receiver, r.receiverGrants, 1, true, true,
                             true);
        EXPECT_EQ(reg.IsCameraVisible(ConferenceKey::Tag("t"), sender, receiver, r.restricted),
                  r.camera);
        // Compared with the camera column on purpose: the two share one rule, and a change that
        // parts them fails here.
        EXPECT_EQ(
            reg.IsDemonstrationVisible(ConferenceKey::Tag("t"), sender, receiver, r.restricted),
            r.camera);
        EXPECT_EQ(reg.IsMicrophoneHear(ConferenceKey::Tag("t"), sender, receiver, r.restricted),
                  r.microphone);
    }
}

// Each question must look at its own device. The sender is a speaker, so with restriction on only
// the device flags decide the first five answers.
TEST(Visibility, OneDeviceOnAtATime) {
    ConferenceContainer reg;
    reg.AddConference("t", 1, "", "", Proto::ConferenceType::Undefined, 1, 0, false);
    auto s = NewSession();
    auto r = NewSession();
    // The last argument is the demonstration flag, the only one on here.
    reg.TryAddClient(ConferenceKey::Tag("t"), 5, s, kSpeaker, 0, false, false, true);
    // The receiver has no device on and still sees the demonstration below: only the sender's
    // devices count.
    reg.TryAddClient(ConferenceKey::Tag("t"), 6, r, 0, 1, false, false, false);
    EXPECT_FALSE(reg.IsCameraVisible(ConferenceKey::Tag("t"), s, r, true));
    EXPECT_TRUE(reg.IsDemonstrationVisible(ConferenceKey::Tag("t"), s, r, true));
    EXPECT_FALSE(reg.IsMicrophoneHear(ConferenceKey::Tag("t"), s, r, true));
    // Swapping the two devices must swap the two answers, which shows that the setters act on a
    // participant who has already joined.
    reg.SetClientHasDemonstration(ConferenceKey::Tag("t"), s, false);
    reg.SetClientHasCamera(ConferenceKey::Tag("t"), s, true);
    EXPECT_TRUE(reg.IsCameraVisible(ConferenceKey::Tag("t"), s, r, true));
    EXPECT_FALSE(reg.IsDemonstrationVisible(ConferenceKey::Tag("t"), s, r, true));
    // A non-speaker becomes visible to everyone once made a speaker.
    reg.SetClientSpeaker(ConferenceKey::Tag("t"), s, false);
    // The camera is still on; only the lost speaker bit hides it, as the receiver is no presenter
    // and restriction is on.
    EXPECT_FALSE(reg.IsCameraVisible(ConferenceKey::Tag("t"), s, r, true));
    reg.SetClientSpeaker(ConferenceKey::Tag("t"), s, true);
    EXPECT_TRUE(reg.IsCameraVisible(ConferenceKey::Tag("t"), s, r, true));
}

TEST(Visibility, UnknownConferenceOrParticipantGivesFalse) {
    ConferenceContainer reg;
    reg.AddConference("t", 1, "", "", Proto::ConferenceType::Undefined, 1, 0, false);
    auto s = NewSession();
    auto r = NewSession();
    auto outsider = NewSession();
    reg.TryAddClient(ConferenceKey::Tag("t"), 5, s, kSpeaker, 0, true, true, true);
    // A speaking sender, a presenter as receiver and all devices on would give true for each
    // question, so a false below can come only from the unknown tag or session.
    reg.TryAddClient(ConferenceKey::Tag("t"), 6, r, kPresenter, 1, true, true, true);
    struct Case {
        const char* name;
        const char* tag;
        std::shared_ptr<IWSSession> sender, receiver;
    };
    const Case kCases[] = {
        {"unknown tag", "x", s, r},
        {"receiver not connected", "t", s, outsider},
        {"sender not connected", "t", outsider, r},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Without restriction the rule is at its most open, and an unknown pair must still get
        // false.
        for (bool restricted : {true, false}) {
            EXPECT_FALSE(
                reg.IsCameraVisible(ConferenceKey::Tag(c.tag), c.sender, c.receiver, restricted));
            EXPECT_FALSE(reg.IsDemonstrationVisible(ConferenceKey::Tag(c.tag), c.sender, c.receiver,
                                                    restricted));
            EXPECT_FALSE(
                reg.IsMicrophoneHear(ConferenceKey::Tag(c.tag), c.sender, c.receiver, restricted));
        }
    }
}

}  // namespace
}  // namespace Processor
