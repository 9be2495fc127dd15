/*
 * Checks the schedule connect command, with its two texts, its unsigned 64-bit time limit and its
 * optional decline flag. Writing is compared with exact frames, reading is checked by writing the
 * parsed record again, and a last round trip uses awkward text.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdScheduleConnect.h"

namespace cmd_schedule_connect_test {

using Proto::SCHEDULE_CONNECT::Command;
using namespace MediaCmdTest;

TEST(CmdScheduleConnectTest, Writing) {
    // The constructor takes no decline argument, so the flag is set separately.
    Command declined("abc", "Demo", 0);
    declined.decline = true;
    struct Case {
        const char* name;
        Command record;
        std::string expected;
    };
    // The decline member appears just when it is true, whereas an empty tag and name and a zero
    // limit are still written. A slash is written as \/, which JSON readers take as a plain slash.
    const Case kCases[] = {
        {"default", Command(), R"({"schedule_connect":{"tag":"","name":"","time_limit":0}})"},
        {"invitation", Command("abc", "Demo", 0),
         R"({"schedule_connect":{"tag":"abc","name":"Demo","time_limit":0}})"},
        {"decline", declined,
         R"({"schedule_connect":{"tag":"abc","name":"Demo","time_limit":0,"decline":true}})"},
        {"largest limit", Command("t", "n", 18446744073709551615u),
         R"({"schedule_connect":{"tag":"t","name":"n","time_limit":18446744073709551615}})"},
        {"escaped", Command("a/b", "q\"\\\n", 1),
         R"({"schedule_connect":{"tag":"a\/b","name":"q\"\\\n","time_limit":1}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.record.Serialize(), c.expected);
    }
}

TEST(CmdScheduleConnectTest, Reading) {
    struct Case {
        const char* frame;
        std::string written;
    };
    // An explicit false reads like an absent decline and vanishes when rewritten. The time limit
    // cuts 90.7 to 90 and wraps -1 to 2^64 - 1, but it refuses true; decline in turn refuses 1. A
    // body that is a string instead of an object is accepted and leaves the defaults in place.
    const Case kCases[] = {
        {R"({"schedule_connect":{"tag":"abc","decline":true}})",
         R"({"schedule_connect":{"tag":"abc","name":"","time_limit":0,"decline":true}})"},
        {R"({"schedule_connect":{"tag":"abc","decline":false}})",
         R"({"schedule_connect":{"tag":"abc","name":"","time_limit":0}})"},
        {R"({"schedule_connect":{"time_limit":-1}})",
         R"({"schedule_connect":{"tag":"","name":"","time_limit":18446744073709551615}})"},
        {R"({"schedule_connect":{"time_limit":90.7}})",
         R"({"schedule_connect":{"tag":"","name":"","time_limit":90}})"},
        {R"({"schedule_connect":{"time_limit":true}})", "error: " + kNumber + "boolean"},
        {R"({"schedule_connect":{"decline":1}})", "error: " + kBoolean + "number"},
        {R"({"schedule_connect":{"tag":5}})", "error: " + kString + "number"},
        {R"({"schedule_connect":"x"})",
         R"({"schedule_connect":{"tag":"","name":"","time_limit":0}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(Rewrite<Command>(c.frame), c.written);
    }
    // Both text members carry the awkward text, so an escaping fault in either one would show up
    // as a failed parse or an unequal record.
    Command awkward(Awkward(), Awkward(), 7);
    Command back;
    ASSERT_TRUE(back.Parse(awkward.Serialize()));
    EXPECT_EQ(back, awkward);
}

}  // namespace
