#include <gtest/gtest.h>

#include "processor/registry/ConferenceContainer.h"
#include "processor/registry/SpeakerRule.h"
#include "support/RecordingSession.h"

namespace Processor {
namespace {

using mvtest::NewSession;

constexpr auto kPlain = Proto::ConferenceType::Undefined;
constexpr auto kSym = Proto::ConferenceType::Symmetric;
constexpr auto kHearAll = static_cast<Proto::ConferenceType>(3);
constexpr uint32_t kSpeaker = MemberGrant::speaker;
constexpr uint32_t kPresenter = MemberGrant::presenter;

TEST(SpeakerRule, WhoSpeaksByRight) {
    struct Case {
        const char* name;
        Proto::ConferenceType type;
        uint32_t stored;
        uint32_t derived;
        bool speaks;
    };
    const Case cases[] = {
        {"symmetric, nothing stored", kSym, 0, 0, true},
        {"symmetric, stored speaker", kSym, kSpeaker, 0, true},
        {"plain, nothing", kPlain, 0, 0, false},
        {"plain, stored speaker", kPlain, kSpeaker, 0, true},
        {"plain, founder's derived speaker", kPlain, 0, kPresenter | kSpeaker, true},
        {"plain, presenter only", kPlain, kPresenter, kPresenter, false},
        {"hear-all, nothing", kHearAll, 0, 0, false},
        {"hear-all, stored speaker", kHearAll, kSpeaker, 0, true},
        {"other bits only", kPlain, ~kSpeaker, ~kSpeaker, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SpeakerRule::Speaks(c.type, c.stored, c.derived), c.speaks);
    }
}

// A change of type into or out of symmetric gives each connected entry the bit the rule gives
// it, from its stored member word and its stay's derived bits; any other change leaves the
// bits as the stay made them.
TEST(SpeakerRule, TheRegistryStoresWhatTheRuleGivesAtARetype) {
    struct Case {
        const char* name;
        Proto::ConferenceType from;
        Proto::ConferenceType to;
        bool member;       // a stored member entry (else a temporary one from the join)
        uint32_t stored;   // the member entry's word
        uint32_t grants;   // what the join gave the entry
        uint32_t derived;  // the stay's derived bits
        int hand;          // made speaker (1) or silenced (-1) by hand after the join
        bool speaks;       // after the change
    };
    const Case cases[] = {
        {"into symmetric: everyone", kPlain, kSym, true, 0, 0, 0, 0, true},
        {"into symmetric: the silenced too", kPlain, kSym, true, kSpeaker, kSpeaker, 0, -1, true},
        {"out of symmetric: nobody by right", kSym, kPlain, true, 0, kSpeaker, 0, 0, false},
        {"out of symmetric: stored speaker", kSym, kPlain, true, kSpeaker, kSpeaker, 0, 0, true},
        {"out of symmetric: the founder", kSym, kPlain, true, 0, kSpeaker, kSpeaker, 0, true},
        {"out of symmetric: a temporary member's word is no right", kSym, kPlain, false, kSpeaker,
         kSpeaker, 0, 0, false},
        {"out of symmetric: speaking by hand ends", kSym, kPlain, true, 0, kSpeaker, 0, 1, false},
        {"plain to hear-all: by hand stays", kPlain, kHearAll, true, 0, 0, 0, 1, true},
        {"plain to hear-all: silenced stays", kPlain, kHearAll, true, kSpeaker, kSpeaker, 0, -1,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConferenceContainer reg;
        reg.AddConference("t", 1, "", "", c.from, 9, 0, false);
        if (c.member) reg.AddMember(1, 5, c.stored, 0, false);
        const auto s = NewSession();
        ASSERT_TRUE(reg.TryAddClient(ConferenceKey::Id(1), 5, s, c.grants, 0, true, true, false,
                                     c.derived));
        if (!c.member) {
            // The temporary member entry carries the join's word.
            ASSERT_EQ(reg.GetMembers(ConferenceKey::Id(1)).at(0).grants & kSpeaker,
                      c.grants & kSpeaker);
        }
        if (c.hand != 0) reg.SetClientSpeaker(ConferenceKey::Id(1), s, c.hand > 0);
        reg.UpdateConference(1, "t", "", "", c.to, 9, 0, false, &SpeakerRule::Speaks);
        EXPECT_EQ(reg.IsClientSpeaker(ConferenceKey::Id(1), s), c.speaks);
    }
}

}  // namespace
}  // namespace Processor
