/*
 * Pins the create_temp_conference frame, whose one field is a text tag: exact output from the
 * writer, then frames read and written again by Rewrite, so that each row shows the resulting
 * record as text.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdCreateTempConference.h"

namespace cmd_create_temp_conference_test {

using Proto::CREATE_TEMP_CONFERENCE::Command;
using namespace MediaCmdTest;

TEST(CmdCreateTempConferenceTest, WritingAndReading) {
    EXPECT_EQ(Command().Serialize(), R"({"create_temp_conference":{"tag":""}})");
    EXPECT_EQ(Command("a\"b").Serialize(), R"({"create_temp_conference":{"tag":"a\"b"}})");
    struct Case {
        const char* frame;
        std::string written;
    };
    // A missing tag and a payload that is not an object both give an empty tag, but a tag of the
    // wrong type is an error and is not converted to text.
    const Case kCases[] = {
        {R"({"create_temp_conference":{"tag":"x"}})", R"({"create_temp_conference":{"tag":"x"}})"},
        {R"({"create_temp_conference":{}})", R"({"create_temp_conference":{"tag":""}})"},
        {R"({"create_temp_conference":"x"})", R"({"create_temp_conference":{"tag":""}})"},
        {R"({"create_temp_conference":{"tag":1}})", "error: " + kString + "number"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(Rewrite<Command>(c.frame), c.written);
    }
}

}  // namespace
