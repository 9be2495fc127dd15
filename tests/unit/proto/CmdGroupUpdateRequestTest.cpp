/*
 * Checks the group_update_request command, an action number with a nested group. Unlike
 * group_list, this frame carries the group's password. The reader takes the action first and the
 * group second, so a bad group leaves the action already set, which the table verifies by checking
 * the action after failures too.
 */
#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "proto/CmdGroupUpdateRequest.h"

namespace cmd_group_update_request_test {

using Proto::Group;
using Proto::GROUP_UPDATE_REQUEST::Action;
using Proto::GROUP_UPDATE_REQUEST::Command;
using namespace CmdTest;

TEST(CmdGroupUpdateRequestTest, Writer) {
    EXPECT_EQ(Command().Serialize(), R"({"group_update_request":{"action":0,"group":{"id":0}}})");
    EXPECT_EQ(Command(Action::Join, Group("team-a", "")).Serialize(),
              R"({"group_update_request":{"action":4,"group":{"id":0,"tag":"team-a"}}})");
    // The client's request carries the group's password.
    EXPECT_EQ(
        Command(Action::Join, Group("team-a", "pw")).Serialize(),
        R"({"group_update_request":{"action":4,"group":{"id":0,"tag":"team-a","password":"pw"}}})");
}

TEST(CmdGroupUpdateRequestTest, Reader) {
    struct Case {
        const char* frame;
        std::string outcome;
        int32_t action;
    };
    // The action may be missing and is then 0, but the group is required (403), and so is an
    // object as payload: an array or null raises 304. Inside the group only the id is demanded,
    // and its absence shows as map::at. Numbers convert as 4.9 to 4 and true to 1, while text such
    // as "1" is refused.
    const Case kCases[] = {
        {R"({"group_update_request":{"action":4,"group":{"id":0,"tag":"t","password":"p"}}})", "ok",
         4},
        {R"({"group_update_request":{"group":{"id":0}}})", "ok", 0},
        {R"({"group_update_request":{"action":true,"group":{"id":0}}})", "ok", 1},
        {R"({"group_update_request":{"action":4.9,"group":{"id":0}}})", "ok", 4},
        {R"({"group_update_request":{"action":"1","group":{"id":0}}})", kNotNumber + "string", 0},
        {R"({"group_update_request":{"action":1}})", "403 key 'group' not found", 1},
        {R"({"group_update_request":{"action":1,"group":[]}})",
         "302 type must be object, but is array", 1},
        {R"({"group_update_request":{"action":1,"group":{"tag":"t"}}})", "map::at", 1},
        {R"({"group_update_request":[]})", "304 cannot use at() with array", 0},
        {R"({"group_update_request":null})", "304 cannot use at() with null", 0},
        {R"({"group_update_request":{"group":{"id":0}})", "false", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command cmd;
        EXPECT_EQ(Outcome(cmd, c.frame), c.outcome);
        EXPECT_EQ(static_cast<int32_t>(cmd.action), c.action);
    }
    Command cmd;
    ASSERT_EQ(
        Outcome(
            cmd,
            R"({"group_update_request":{"action":1,"group":{"id":0,"name":"N","tag":"t","password":"p"}}})"),
        "ok");
    EXPECT_EQ(cmd.group, Group(0, -1, "t", "N", -1, "p", 0, -1, false));  // others at defaults
    // Equality after this second trip proves that the password survives writing as well as
    // reading.
    Command back;
    ASSERT_EQ(Outcome(back, cmd.Serialize()), "ok");
    EXPECT_EQ(back, cmd);
    // The last argument adds a minimal group to the frames, since without one each read would end
    // in the 403 error before it could succeed.
    CheckConversions<Command>(
        Proto::GROUP_UPDATE_REQUEST::NAME, "action", kI32,
        [](const Command& c) { return Num(c.action); }, R"("group":{"id":0},)");
}

}  // namespace
