/*
 * Checks that a resolution travels as one unsigned 32-bit number and that text after the JSON
 * value makes the parse fail.
 */
#include "proto/CmdResolutionChange.h"

#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "common/Resolution.h"

namespace cmd_resolution_change_test {

using Proto::RESOLUTION_CHANGE::Command;
using namespace MediaCmdTest;

TEST(CmdResolutionChangeTest, WritingAndReading) {
    EXPECT_EQ(Command().Serialize(), R"({"resolution_change":{"id":0,"resolution":0}})");
    // The packed number is 720 * 65536 + 1280 = 47187200, with the height in the upper 16 bits and
    // the width in the lower 16.
    EXPECT_EQ(Command(3, Video::r1280x720).Serialize(),
              R"({"resolution_change":{"id":3,"resolution":47187200}})");
    // Unsigned 32 bits both ways: the largest packed value stays positive.
    EXPECT_EQ(Rewrite<Command>(R"({"resolution_change":{"id":3,"resolution":4294967295}})"),
              R"({"resolution_change":{"id":3,"resolution":4294967295}})");
    EXPECT_EQ(Rewrite<Command>(R"({"resolution_change":{"resolution":-1}})"),
              R"({"resolution_change":{"id":0,"resolution":4294967295}})");
}

TEST(CmdResolutionChangeTest, TextAfterTheValueIsASyntaxError) {
    mvtest::LogCapture log(ProtoTest::kErrorLog);
    Command record;
    EXPECT_EQ(Outcome(record, R"({"resolution_change":{"id":3,"resolution":5}} {})"), "false");
    // The first object is complete and holds id 3, yet nothing of it is stored: the whole text has
    // to parse before any member is assigned.
    EXPECT_EQ(record, Command());
    const std::string line = log.Take();
    // The comparison stops at the byte label, so the reported position and the text after it are
    // left open.
    EXPECT_EQ(line.rfind("critical proto::resolution_change :: error parse json (byte: ", 0), 0u)
        << line;
}

}  // namespace
