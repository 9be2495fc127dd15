/*
 * Pins down the rules that decide what a conference member may do and which values are accepted,
 * stored or applied. The rules take their inputs as arguments, the current time included, so no
 * running core or clock is needed. Apart from the stored grants, each rule is checked by a table:
 * SCOPED_TRACE identifies the failing row, and EXPECT lets the rows after it run.
 */
#include <gtest/gtest.h>

#include "processor/conference/MemberActionRules.h"

namespace {

using Action = Proto::MEMBER_ACTION::Action;
using Result = Proto::MEMBER_ACTION::Result;

// The tables give actions and results by number, so a row also fails if the rule's enumerators are
// renumbered.
constexpr auto A(int n) { return static_cast<Action>(n); }
constexpr auto R(int n) { return static_cast<Result>(n); }

TEST(MemberActionRules, WhoNeedsTheManagerRight) {
    struct Case {
        const char* name;
        Action action;
        Result result;
        bool needs;
    };
    // Results 3, 4 and 5 count as answers, but only for actions that can be answered: action 1
    // with result 3 needs no right, while action 9 with the same result still does. Without those
    // later rows, a member could pass off a kick as an answer.
    const Case kCases[] = {
        {"camera-off request", A(1), R(0), true},
        {"answer to a camera-off request is a pure relay", A(1), R(3), false},
        {"answer with result 5 is a pure relay", A(4), R(5), false},
        {"result 6 is no answer", A(1), R(6), true},
        {"refusal result is no answer", A(1), R(2), true},
        {"open relay 6", A(6), R(0), false},
        {"open relay 7", A(7), R(0), false},
        {"notice to managers", A(12), R(0), false},
        {"own reaction", A(15), R(0), false},
        {"own music mode", A(16), R(0), false},
        {"forwarded 8", A(8), R(0), true},
        {"answer relayed as 13", A(13), R(4), false},
        {"answer relayed as 19", A(19), R(3), false},
        {"kick carrying an answer's result", A(9), R(3), true},
        {"move to top carrying an answer's result", A(5), R(3), true},
        {"grant change carrying an answer's result", A(10), R(4), true},
        {"layout carrying an answer's result", A(11), R(5), true},
        {"lower hands carrying an answer's result", A(14), R(3), true},
        {"time limit carrying an answer's result", A(17), R(3), true},
        {"microphone gain carrying an answer's result", A(18), R(3), true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Processor::MemberActionNeedsManager(c.action, c.result), c.needs);
    }
}

TEST(MemberActionRules, RuntimeEndIsClearedOrWithinADay) {
    // Stays constexpr and within 32 bits: the rows narrow it to uint32_t inside braces, which
    // compiles only for constants that fit.
    constexpr int64_t kNow = 1'800'000'000;
    struct Case {
        const char* name;
        uint32_t endsAt;
        bool valid;
    };
    // Zero clears the end; otherwise it must lie in the range from kNow + 1 to kNow + 86400, both
    // included.
    const Case kCases[] = {
        {"clear", 0, true},
        {"now is not ahead", kNow, false},
        {"one second ahead", kNow + 1, true},
        {"exactly a day ahead", kNow + 86400, true},
        {"a day and a second ahead", kNow + 86401, false},
        {"in the past", kNow - 10, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Processor::IsValidRuntimeEnd(c.endsAt, kNow), c.valid);
    }
}

TEST(MemberActionRules, StoredGrantsDropRuntimeBits) {
    EXPECT_EQ(Processor::StoredMemberGrants(0x1C0000 | 0x400), 0x400u);
    EXPECT_EQ(Processor::StoredMemberGrants(0x8000 | 0x40000), 0x8000u);
    // Bits outside the dropped ones survive, the top bit included: 0x1000000 goes, 0x800 and
    // 0x80000000 stay.
    EXPECT_EQ(Processor::StoredMemberGrants(0x1000000 | 0x800 | 0x80000000), 0x80000800u);
}

TEST(MemberActionRules, SpeakerToggleFollowsTheConferenceWord) {
    constexpr uint32_t kDenyTurnSpeak = 0x1, kDisableChange = 0x20;
    struct Case {
        const char* name;
        bool manager;
        bool speaking;
        uint32_t conference;
        bool allowed;
    };
    // The first flag blocks only starting to speak, the second blocks both directions, and a
    // manager passes even with both set.
    const Case kCases[] = {
        {"no rule", false, false, 0, true},
        {"deny_turn_speak stops a listener", false, false, kDenyTurnSpeak, false},
        {"deny_turn_speak lets a speaker stop", false, true, kDenyTurnSpeak, true},
        {"no change at all", false, true, kDisableChange, false},
        {"no change for a listener either", false, false, kDisableChange, false},
        {"managers are exempt", true, false, kDenyTurnSpeak | kDisableChange, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Processor::MayTurnSpeaker(c.manager, c.speaking, c.conference), c.allowed);
    }
}

TEST(MemberActionRules, CallTimeLimitIsTheSmallerSetOne) {
    struct Case {
        uint64_t a, b, expected;
    };
    // Zero means no limit, so a plain minimum would be wrong: 600 and 0 give 600, and only two
    // zeros give 0.
    const Case kCases[] = {{600, 0, 600}, {0, 600, 600}, {600, 300, 300}, {0, 0, 0}, {5, 9, 5}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.a << "," << c.b);
        EXPECT_EQ(Processor::CallTimeLimit(c.a, c.b), c.expected);
    }
}

}  // namespace
