/*
 * Checks the want_speak record by writing it, and by reading frames and writing the result again,
 * so that the rewritten text shows what was read. User id, name and is_speak are written even at
 * their defaults. The raised_hand member is written when it was given, which keeps "hand lowered"
 * apart from "hand not mentioned".
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdWantSpeak.h"

namespace cmd_want_speak_test {

using Proto::WANT_SPEAK::Command;
using namespace MediaCmdTest;

TEST(CmdWantSpeakTest, Writing) {
    EXPECT_EQ(Command().Serialize(), R"({"want_speak":{"user_id":0,"user_name":"","is_speak":0}})");
    EXPECT_EQ(Command(1042, "Anna", true).Serialize(),
              R"({"want_speak":{"user_id":1042,"user_name":"Anna","is_speak":1}})");
    // The hand is down here, but raised_hand_given still makes the writer put out "raised_hand":0.
    // The slash in the name is written as \/.
    Command hand(-3, "a/b", false);
    hand.raised_hand_given = true;
    EXPECT_EQ(hand.Serialize(),
              R"({"want_speak":{"user_id":-3,"user_name":"a\/b","is_speak":0,"raised_hand":0}})");
}

TEST(CmdWantSpeakTest, Reading) {
    struct Case {
        const char* frame;
        std::string written;
    };
    // The id 4294967297 is 2^32 + 1 and would come back as 1 if it were cut to 32 bits. Unknown
    // members are skipped, and a null or array body gives the defaults, but a null flag is an
    // error. The command name must match in case.
    const Case kCases[] = {
        {R"({"want_speak":{"raised_hand":false}})",
         R"({"want_speak":{"user_id":0,"user_name":"","is_speak":0,"raised_hand":0}})"},
        {R"({"want_speak":{"raised_hand":true,"is_speak":true}})",
         R"({"want_speak":{"user_id":0,"user_name":"","is_speak":1,"raised_hand":1}})"},
        // Flags are signed 8-bit numbers: -1 is set; 0.5 and 256 are clear.
        {R"({"want_speak":{"is_speak":-1,"raised_hand":256}})",
         R"({"want_speak":{"user_id":0,"user_name":"","is_speak":1,"raised_hand":0}})"},
        {R"({"want_speak":{"is_speak":0.5}})",
         R"({"want_speak":{"user_id":0,"user_name":"","is_speak":0}})"},
        {R"({"want_speak":{"user_id":4294967297,"extra":1},"other":{}})",
         R"({"want_speak":{"user_id":4294967297,"user_name":"","is_speak":0}})"},
        {R"({"want_speak":null})", R"({"want_speak":{"user_id":0,"user_name":"","is_speak":0}})"},
        {R"({"want_speak":[]})", R"({"want_speak":{"user_id":0,"user_name":"","is_speak":0}})"},
        {R"({"want_speak":{"is_speak":"1"}})", "error: " + kNumber + "string"},
        {R"({"want_speak":{"raised_hand":null}})", "error: " + kNumber + "null"},
        {R"({"want_speak":{"user_id":true}})", "error: " + kNumber + "boolean"},
        {R"({"Want_Speak":{}})", "error: map::at"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(Rewrite<Command>(c.frame), c.written);
    }
    Command awkward(5, Awkward(), true);
    Command back;
    ASSERT_TRUE(back.Parse(awkward.Serialize()));
    EXPECT_EQ(back, awkward);
}

}  // namespace
