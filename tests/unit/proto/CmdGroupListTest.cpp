/*
 * Checks the group_list command, which sends groups to clients. Group fields at their defaults are
 * left out of the frame, and so is the password, whatever its value. Reading is checked by the ids
 * collected with Ids and by one round trip of whole records.
 */
#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "ProtoTestUtil.h"
#include "proto/CmdGroupList.h"

namespace cmd_group_list_test {

using Proto::Group;
using Proto::GROUP_LIST::Command;
using namespace CmdTest;

TEST(CmdGroupListTest, Writer) {
    EXPECT_EQ(Command().Serialize(), R"({"group_list":[]})");
    EXPECT_EQ(Command({Group(5)}).Serialize(), R"({"group_list":[{"id":5}]})");
    // A parent_id of 0 is written, but an empty tag and a level of -1 are not, so zero and absent
    // stay distinct for the reader.
    const Group sales(12, 0, "sales", "Sales", -1, "", 0, -1, false);
    const Group support(13, 12, "", "Support", -1, "secret", 0, 1, false);
    // Passwords never go to clients.
    EXPECT_EQ(
        Command({sales, support}).Serialize(),
        R"({"group_list":[{"id":12,"parent_id":0,"tag":"sales","name":"Sales"},{"id":13,"parent_id":12,"name":"Support","level":1}]})");
}

TEST(CmdGroupListTest, Reader) {
    // An object gives its groups in sorted key order, so both spellings yield "1,2,". A group
    // without an id raises map::at, and the groups before it are kept.
    const ReadCase kCases[] = {
        {R"({"group_list":null})", "ok", ""},
        {R"({"group_list":[]})", "ok", ""},
        {R"({"group_list":{"a":{"id":1},"b":{"id":2}}})", "ok", "1,2,"},
        {R"({"group_list":{"b":{"id":2},"a":{"id":1}}})", "ok", "1,2,"},
        {R"({"group_list":[{"id":3,"name":"x","grants":true}]})", "ok", "3,"},
        {R"({"group_list":[1]})", "302 type must be object, but is number", ""},
        {R"({"group_list":"x"})", "302 type must be object, but is string", ""},
        {R"({"group_list":[{"id":1},{"name":"x"}]})", "map::at", "1,"},
        {R"({"group_list":[{"id":true}]})", kNotNumber + "boolean", ""},
        {R"({"group_list":[{"id":18446744073709551615}]})",
         "302 number out of range for a signed 64-bit field", ""},
        {R"({"group_list":[)", "false", ""},
    };
    CheckReads<Command>(kCases, [](const Command& c) { return Ids(c.group_list); });
    // The password has to be empty here: the writer drops it, so any other value would not come
    // back and the comparison would fail.
    const Command list({Group(1, 0, ProtoTest::NastyText(), "n", 4, "", 7, 2, true), Group(2)});
    Command back;
    ASSERT_EQ(Outcome(back, list.Serialize()), "ok");
    EXPECT_EQ(back, list);
}

}  // namespace
