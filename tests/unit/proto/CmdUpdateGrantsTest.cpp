/*
 * Checks the update_grants record, whose one member is an unsigned 32-bit number that is written
 * even when it is 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "proto/CmdUpdateGrants.h"

namespace cmd_update_grants_test {

using Proto::UPDATE_GRANTS::Command;
using namespace CmdTest;

TEST(CmdUpdateGrantsTest, WriterAndReader) {
    EXPECT_EQ(Command().Serialize(), R"({"update_grants":{"grants":0}})");
    EXPECT_EQ(Command(5).Serialize(), R"({"update_grants":{"grants":5}})");
    // 2147483649 is above the signed 32-bit maximum, so a signed conversion on the way out would
    // print a negative number.
    EXPECT_EQ(Command(0x80000001u).Serialize(), R"({"update_grants":{"grants":2147483649}})");
    Command back;
    ASSERT_EQ(Outcome(back, Command(4294967295u).Serialize()), "ok");
    EXPECT_EQ(back.grants, 4294967295u);
    // A body that is not an object, or an object without the member, is read without error and
    // leaves grants at 0.
    for (const char* frame :
         {R"({"update_grants":[]})", R"({"update_grants":5})", R"({"update_grants":{}})"}) {
        Command cmd;
        EXPECT_EQ(Outcome(cmd, frame), "ok") << frame;
        EXPECT_EQ(cmd.grants, 0u) << frame;
    }
    Command cmd;
    EXPECT_EQ(Outcome(cmd, R"({"grants":1})"), "map::at");
    CheckConversions<Command>(Proto::UPDATE_GRANTS::NAME, "grants", kU32,
                              [](const Command& c) { return Num(c.grants); });
}

}  // namespace
