/*
 * Covers the member action command: which members are written, how each one is read, and which
 * actions need a target. The id list is written even when empty and must be present on reading,
 * while the other members are left out at their default values. Reading appends to the list and
 * changes just the members found in the frame, so the starting state of a record matters. The last
 * test parses frames and then asks the record whether its action lacks a target.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdMemberAction.h"

namespace cmd_member_action_test {

using Proto::MEMBER_ACTION::Action;
using Proto::MEMBER_ACTION::Command;
using Proto::MEMBER_ACTION::Result;
using namespace MediaCmdTest;

TEST(CmdMemberActionTest, Writing) {
    Command layout(Action::Layout, Result::Undefined, -1, "");
    // The constructor taking an actor has no argument for grants, so the field is set afterwards.
    layout.grants = 5;
    // Duplicate and negative ids, an action of -1 and the largest 32-bit grants are all expected
    // in the frame unchanged and in the given order.
    Command everything({7, 7, -3}, Action{-1}, 4294967295u);
    everything.result = Result{3};
    everything.actor_id = 1042;
    everything.actor_name = "q\"b\\";
    struct Case {
        const char* name;
        Command record;
        std::string expected;
    };
    // A member is dropped at its default, not when it is negative: actor_id -1 is written, whereas
    // the empty actor_name beside it is omitted. The default record therefore shrinks to an empty
    // id list.
    const Case kCases[] = {
        {"default", Command(), R"({"member_action":{"id":[]}})"},
        {"refusal", Command(Result::Denied), R"({"member_action":{"id":[],"result":2}})"},
        {"gain request", Command({1042, 1077}, Action::MicrophoneGain, 150),
         R"({"member_action":{"id":[1042,1077],"action":18,"grants":150}})"},
        {"forwarded notice", Command(Action{7}, Result::Undefined, 1042, "Guest 7"),
         R"({"member_action":{"id":[],"action":7,"actor_id":1042,"actor_name":"Guest 7"}})"},
        {"server's camera off", Command(Action::TurnOffCamera, Result::Undefined, -1, ""),
         R"({"member_action":{"id":[],"action":1,"actor_id":-1}})"},
        {"layout notice", layout,
         R"({"member_action":{"id":[],"action":11,"actor_id":-1,"grants":5}})"},
        {"one target", Command(int64_t{9}, Result{4}),
         R"({"member_action":{"id":[9],"result":4}})"},
        {"everything", everything,
         R"({"member_action":{"id":[7,7,-3],"action":-1,"result":3,"actor_id":1042,"actor_name":"q\"b\\","grants":4294967295}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.record.Serialize(), c.expected);
    }
}

TEST(CmdMemberActionTest, Reading) {
    struct Case {
        const char* frame;
        std::string outcome;
        std::vector<int64_t> ids;
        int32_t action;
    };
    // The id member is required, and it is handled before action: without it the read fails and
    // action stays 0 although the frame says 7. A null id is accepted as an empty list and a bare
    // 5 as a list of one. Ids refuse booleans, but action accepts true as 1. 9223372036854775808
    // is one more than the largest signed 64-bit value, so it is refused, not wrapped.
    const Case kCases[] = {
        {R"({"member_action":{"action":7}})", "map::at", {}, 0},
        {R"({"member_action":{"id":null,"action":7}})", "ok", {}, 7},
        {R"({"member_action":{"id":5}})", "ok", {5}, 0},
        {R"({"member_action":{"id":{"b":2,"a":1}}})", "ok", {1, 2}, 0},
        {R"({"member_action":{"id":"5"}})", kNumber + "string", {}, 0},
        {R"({"member_action":{"id":[1,"2"]}})", kNumber + "string", {1}, 0},
        // User ids are signed 64-bit: never cut to 32 bits, never wrapped.
        {R"({"member_action":{"id":[-1,4294967297]}})", "ok", {-1, 4294967297}, 0},
        {R"({"member_action":{"id":[9223372036854775808]}})",
         kType302 + "number out of range for a signed 64-bit field",
         {},
         0},
        {R"({"member_action":{"id":[true]}})", kNumber + "boolean", {}, 0},
        {R"({"member_action":{"id":[2.9],"action":true}})", "ok", {2}, 1},
        {R"({"member_action":{"id":[],"action":-1}})", "ok", {}, -1},
        {R"({"member_action":[]})", kObject + "array", {}, 0},
        {R"({"member_action":null})", kObject + "null", {}, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command record;
        EXPECT_EQ(Outcome(record, c.frame), c.outcome);
        // Checked after failures too: [1,"2"] stops at the string but leaves 1 in the list.
        EXPECT_EQ(record.ids, c.ids);
        EXPECT_EQ(static_cast<int32_t>(record.action), c.action);
    }
}

TEST(CmdMemberActionTest, ReadingTheOtherMembers) {
    struct Case {
        const char* frame;
        std::string written;
    };
    // The first frame lists its members in a different order from the rewritten one, so input
    // order has no effect on the output. Its grants value 2.9 is cut to 2.
    const Case kCases[] = {
        {R"({"member_action":{"id":[],"grants":2.9,"result":3,"actor_id":-1,"actor_name":"A"}})",
         R"({"member_action":{"id":[],"result":3,"actor_id":-1,"actor_name":"A","grants":2}})"},
        {R"({"member_action":{"id":[],"actor_id":true}})", "error: " + kNumber + "boolean"},
        {R"({"member_action":{"id":[],"actor_name":5}})", "error: " + kString + "number"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(Rewrite<Command>(c.frame), c.written);
    }
    // Parsing into a record that is already filled shows the merge: ids grow from {1} to {1, 2}. A
    // caller that reuses a record has to reset it first to get just the new frame's ids.
    Command record({1}, Action::Kick, 0);
    ASSERT_TRUE(record.Parse(R"({"member_action":{"id":[2]}})"));
    EXPECT_EQ(record.ids, (std::vector<int64_t>{1, 2}));  // appended
    EXPECT_EQ(record.action, Action::Kick);               // absent: unchanged
}

TEST(CmdMemberActionTest, FirstTargetActionsNeedATarget) {
    struct Case {
        const char* frame;
        bool lacks;
    };
    // Of the actions tried here, 5 needs a target, while 7 and 11 are complete with an empty list.
    // A null id counts as no target, just like an empty array.
    const Case kCases[] = {
        {R"({"member_action":{"id":[],"action":5}})", true},
        {R"({"member_action":{"id":null,"action":5}})", true},
        {R"({"member_action":{"id":[1077,1042],"action":5}})", false},
        {R"({"member_action":{"id":[],"action":7}})", false},
        {R"({"member_action":{"id":[],"action":11,"grants":3}})", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command record;
        ASSERT_TRUE(record.Parse(c.frame));
        EXPECT_EQ(record.LacksRequiredTarget(), c.lacks);
        // FirstTarget depends on the list alone, whatever the action: it holds a value exactly
        // when there is at least one id.
        EXPECT_EQ(record.FirstTarget().has_value(), !record.ids.empty());
    }
    // The larger id comes first on purpose: the result is the first in list order, not the
    // smallest.
    Command two({1077, 1042}, Action::MoveToTop, 0);
    EXPECT_EQ(two.FirstTarget(), 1077);
}

}  // namespace
