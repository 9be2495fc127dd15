/*
 * Checks the conference rules as plain function calls, with no registry, database or session
 * behind them: which media a participant enters with, what a leave does to the conference, who
 * counts as a manager, and which tags and id texts are accepted. Nearly all the checks are tables
 * whose rows pair inputs with the expected result, so a new rule usually means a new row. The
 * tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "processor/conference/ConferenceRules.h"

namespace {

using Processor::DecideLeave;
using Processor::LeaveOutcome;
using Processor::MediaFlags;
using Processor::RemainingParticipant;

// Bit in a member's grants. It lifts 0x2 and 0x4 of the conference and the member's own denies
// 0x10000 and 0x20000, but not 0x80, 0x100 or the member's 0x4000.
constexpr uint32_t kSpeaker = 0x800;

TEST(ConferenceRules, MediaAtEntry) {
    const MediaFlags all{true, true, true};
    struct Case {
        const char* name;
        MediaFlags wanted;
        uint32_t conference;
        uint32_t member;
        MediaFlags expected;
    };
    // The flags stand in the order camera, microphone, screen. 0x186 is 0x100 | 0x80 | 0x4 | 0x2:
    // a speaker escapes 0x4 and 0x2 but still loses the camera to 0x100 and the microphone to
    // 0x80, which leaves the screen. For a listener 0x4 takes the screen along with the camera.
    const Case kCases[] = {
        {"nothing forbids", all, 0, 0, all},
        {"only what was asked", {true, false, false}, 0, 0, {true, false, false}},
        {"0x186: a listener starts with nothing", all, 0x186, 0, {false, false, false}},
        {"0x186: a speaker keeps its screen only", all, 0x186, kSpeaker, {false, false, true}},
        {"no camera unless speaking", all, 0x4, 0, {false, true, false}},
        {"a speaker is exempt from 0x4", all, 0x4, kSpeaker, all},
        {"no microphone unless speaking", all, 0x2, 0, {true, false, true}},
        {"0x80 denies every microphone, speakers included",
         all,
         0x80,
         kSpeaker,
         {true, false, true}},
        {"0x100 denies every camera, speakers included", all, 0x100, kSpeaker, {false, true, true}},
        {"read-only gets nothing", all, 0, 0x4000, {false, false, false}},
        {"read-only speaker gets nothing", all, 0, 0x4000 | kSpeaker, {false, false, false}},
        {"member deny camera", all, 0, 0x20000, {false, true, true}},
        {"member deny microphone", all, 0, 0x10000, {true, false, true}},
        {"member denies lifted for a speaker", all, 0, 0x30000 | kSpeaker, all},
    };
    for (const Case& c : kCases) {
        // The checks do not abort the loop, so the trace is what tells which row failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Processor::MediaAtEntry(c.wanted, c.conference, c.member), c.expected);
    }
}

TEST(ConferenceRules, LeaveOutcome) {
    constexpr int64_t kFounder = 7;
    struct Case {
        const char* name;
        bool temporary;
        bool managerLeft;
        std::vector<RemainingParticipant> remaining;
        LeaveOutcome expected;
    };
    // Each remaining participant is an id and its grants. A temporary conference goes by head
    // count, and a lone moderator (0x1000) still keeps it. Otherwise the outcome matters only when
    // a manager left: 0x400 or the founder's id keeps it going, 0x2000 does not, and a moderator
    // gives an outcome of its own.
    const Case kCases[] = {
        {"temporary, one left", true, false, {{2, 0}}, LeaveOutcome::ShutsDown},
        {"temporary, nobody left", true, false, {}, LeaveOutcome::ShutsDown},
        {"temporary, one moderator left", true, false, {{2, 0x1000}}, LeaveOutcome::Stays},
        {"temporary, two left", true, true, {{2, 0}, {3, 0}}, LeaveOutcome::Stays},
        {"ordinary member leaves", false, false, {{2, 0}}, LeaveOutcome::Stays},
        {"last manager leaves", false, true, {{2, 0}, {3, 0x2000}}, LeaveOutcome::ShutsDown},
        {"a presenter remains", false, true, {{2, 0x400}}, LeaveOutcome::Stays},
        {"the founder remains", false, true, {{kFounder, 0}}, LeaveOutcome::Stays},
        {"a moderator remains", false, true, {{2, 0x1000}}, LeaveOutcome::RetainedByModerator},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DecideLeave(c.temporary, c.managerLeft, kFounder, c.remaining), c.expected);
    }
}

TEST(ConferenceRules, ManagersAndTags) {
    EXPECT_TRUE(Processor::IsConferenceManager(7, 7, 0));
    EXPECT_TRUE(Processor::IsConferenceManager(2, 7, 0x400));
    EXPECT_TRUE(Processor::IsConferenceManager(2, 7, 0x1000));
    // Neither 0x2000 nor the speaker bit makes a manager, alone or together.
    EXPECT_FALSE(Processor::IsConferenceManager(2, 7, 0x2000 | kSpeaker));

    struct Case {
        const char* tag;
        bool valid;
    };
    const Case kTags[] = {
        {"weekly.sales-2", true}, {"", false}, {"a b", false}, {"a+b", false}, {"Ä", false},
        {"a/b", false},           {"0", true}, {"x\"y", false}};
    for (const Case& c : kTags) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(Processor::IsValidConferenceTag(c.tag), c.valid);
    }
}

TEST(ConferenceRules, IdsFromTextAreWhole64BitNumbers) {
    struct Case {
        const char* text;
        std::optional<int64_t> id;
    };
    // Leading blanks and one sign are accepted, while anything after the digits refuses the whole
    // text. 18446744073709551657 is 2^64 + 41, so a reader that wrapped would return 41 instead of
    // nothing.
    const Case kCases[] = {
        {"41", 41},
        {"  -7", -7},
        {"+12", 12},
        {"4294967337", int64_t{4294967337}},  // no longer folds onto 41
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"18446744073709551657", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"+-1", std::nullopt},
        {"12abc", std::nullopt},
        {"1 ", std::nullopt},
        {"0x10", std::nullopt},
        {"abc", std::nullopt},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Processor::ParseIdText(c.text), c.id);
    }
}

}  // namespace
