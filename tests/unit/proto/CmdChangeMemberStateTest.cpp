/*
 * Pins the JSON form of the change_member_state command in both directions. Writing builds its
 * expected text from each member's own Serialize(), so it fixes just the envelope, the order and
 * the commas. Reading also compares the ids left in the list, because a failed read can still have
 * changed the record.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdChangeMemberState.h"

namespace cmd_change_member_state_test {

using Proto::Member;
using Proto::CHANGE_MEMBER_STATE::Command;
using namespace MediaCmdTest;

TEST(CmdChangeMemberStateTest, Writing) {
    const Member a(1, "A");
    const Member b(2, Proto::MemberState::InConference);
    EXPECT_EQ(Command().Serialize(), R"({"change_member_state":[]})");
    EXPECT_EQ(Command(a).Serialize(), R"({"change_member_state":[)" + a.Serialize() + "]}");
    EXPECT_EQ(Command(std::vector<Member>{a, b}).Serialize(),
              R"({"change_member_state":[)" + a.Serialize() + "," + b.Serialize() + "]}");
}

TEST(CmdChangeMemberStateTest, Reading) {
    struct Case {
        const char* frame;
        std::string outcome;
        std::vector<int64_t> ids;  // of the list after reading, which held member 9 before
    };
    // Members are appended one by one, so an error at the second keeps the first:
    // [{"id":1},{"name":"x"}] ends in map::at with ids 9 and 1. An object is read through its
    // values in key order, so "a" with id 1 comes before "b" with id 2. For the same reason
    // {"id":1} fails: its value 1 is itself taken for a member.
    const Case kCases[] = {
        {R"({"change_member_state":null})", "ok", {9}},
        {R"({"change_member_state":[{"id":1},{"id":2,"name":"B"}]})", "ok", {9, 1, 2}},
        {R"({"change_member_state":{"b":{"id":2},"a":{"id":1}}})", "ok", {9, 1, 2}},
        {R"({"change_member_state":[{"id":1},{"name":"x"}]})", "map::at", {9, 1}},
        {R"({"change_member_state":[1]})", kObject + "number", {9}},
        {R"({"change_member_state":{"id":1}})", kObject + "number", {9}},
        {R"({"change_member_state":[{"id":1}]})", "ok", {9, 1}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command record(Member(int64_t{9}));
        EXPECT_EQ(Outcome(record, c.frame), c.outcome);
        std::vector<int64_t> ids;
        for (const Member& m : record.member_list) ids.push_back(m.id);
        EXPECT_EQ(ids, c.ids);
    }
    const Command list(std::vector<Member>{Member(1, Awkward()), Member(2, true)});
    Command back;
    ASSERT_TRUE(back.Parse(list.Serialize()));
    EXPECT_EQ(back, list);
}

}  // namespace
