/*
 * Checks the microphone state command at the limits of its three integer members. Writing is
 * compared with exact frames; reading runs a table of frames, each with the expected outcome and
 * the record it should leave behind. The 32-bit members wrap, whereas client_id is range-checked
 * as a signed 64-bit value.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdMicrophoneActive.h"

namespace cmd_microphone_active_test {

using Proto::MICROPHONE_ACTIVE::ActiveType;
using Proto::MICROPHONE_ACTIVE::Command;
using namespace MediaCmdTest;

TEST(CmdMicrophoneActiveTest, Writing) {
    EXPECT_EQ(Command().Serialize(),
              R"({"microphone_active":{"active_type":0,"device_id":0,"client_id":0}})");
    EXPECT_EQ(Command(ActiveType{-1}, 4294967295u, -5).Serialize(),
              R"({"microphone_active":{"active_type":-1,"device_id":4294967295,"client_id":-5}})");
}

TEST(CmdMicrophoneActiveTest, Reading) {
    // Values are cut toward zero and then reduced to 32 bits for active_type and device_id:
    // 4294967295 becomes -1 in the signed type, and -1 becomes 4294967295 in the unsigned id. A
    // null body reads as an empty one, but the key is case-sensitive and the top level must be an
    // object.
    const ReadCase<Command> kCases[] = {
        {R"({"microphone_active":{"active_type":1,"device_id":1000,"client_id":42}})", "ok",
         Command(ActiveType{1}, 1000, 42)},
        {R"({"microphone_active":{"active_type":true,"device_id":-1,"client_id":-7.9}})", "ok",
         Command(ActiveType{1}, 4294967295u, -7)},
        {R"({"microphone_active":{"active_type":4294967295}})", "ok",
         Command(ActiveType{-1}, 0, 0)},
        // A user id is never cut to 32 bits.
        {R"({"microphone_active":{"client_id":4294967297}})", "ok",
         Command(ActiveType{}, 0, 4294967297)},
        {R"({"microphone_active":{"client_id":true}})", kNumber + "boolean", Command()},
        {R"({"microphone_active":{"client_id":18446744073709551615}})",
         kType302 + "number out of range for a signed 64-bit field", Command()},
        {R"({"microphone_active":{"device_id":"1"}})", kNumber + "string", Command()},
        {R"({"microphone_active":null})", "ok", Command()},
        {R"({"MICROPHONE_ACTIVE":{"device_id":1}})", "map::at", Command()},
        {R"([1])", kObject + "array", Command()},
    };
    CheckReads(kCases);
}

}  // namespace
