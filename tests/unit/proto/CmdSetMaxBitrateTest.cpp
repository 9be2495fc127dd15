/*
 * Checks the single-member bitrate command by its default frame and by rewriting a table of parsed
 * frames.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdSetMaxBitrate.h"

namespace cmd_set_max_bitrate_test {

using Proto::SET_MAX_BITRATE::Command;
using namespace MediaCmdTest;

TEST(CmdSetMaxBitrateTest, WritingAndReading) {
    EXPECT_EQ(Command().Serialize(), R"({"set_max_bitrate":{"bitrate":0}})");
    struct Case {
        const char* frame;
        std::string written;
    };
    // A missing bitrate, a null body and an array body all read as success with bitrate 0, so a
    // successful parse does not prove that a bitrate was sent. A key in different letter case or a
    // top level that is not an object is an error. Numbers are cut toward zero and wrapped to 32
    // bits, so -1 gives 4294967295.
    const Case kCases[] = {
        {R"({"set_max_bitrate":{"bitrate":2048}})", R"({"set_max_bitrate":{"bitrate":2048}})"},
        {R"({"set_max_bitrate":{"bitrate":true}})", R"({"set_max_bitrate":{"bitrate":1}})"},
        {R"({"set_max_bitrate":{"bitrate":2048.9}})", R"({"set_max_bitrate":{"bitrate":2048}})"},
        {R"({"set_max_bitrate":{"bitrate":-1}})", R"({"set_max_bitrate":{"bitrate":4294967295}})"},
        {R"({"set_max_bitrate":{}})", R"({"set_max_bitrate":{"bitrate":0}})"},
        {R"({"set_max_bitrate":null})", R"({"set_max_bitrate":{"bitrate":0}})"},
        {R"({"set_max_bitrate":[5]})", R"({"set_max_bitrate":{"bitrate":0}})"},
        {R"({"set_max_bitrate":{"bitrate":"5"}})", "error: " + kNumber + "string"},
        {R"({"Set_Max_Bitrate":{"bitrate":5}})", "error: map::at"},
        {R"("set_max_bitrate")", "error: " + kObject + "string"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(Rewrite<Command>(c.frame), c.written);
    }
}

}  // namespace
