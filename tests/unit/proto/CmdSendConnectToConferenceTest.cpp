/*
 * Checks the command that asks for a connection to a conference, mainly the widths of its numbers.
 * connecter_id is a signed 64-bit value, the connection id is unsigned 32-bit with one value
 * reserved for all connections, and flags is left out of the frame when it is 0.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdSendConnectToConference.h"

namespace cmd_send_connect_to_conference_test {

using Proto::SEND_CONNECT_TO_CONFERENCE::Command;
using Proto::SEND_CONNECT_TO_CONFERENCE::kAllConnections;
using namespace MediaCmdTest;

TEST(CmdSendConnectToConferenceTest, Writing) {
    EXPECT_EQ(
        Command().Serialize(),
        R"({"send_connect_to_conference":{"tag":"","connecter_id":0,"connecter_connection_id":0}})");
    EXPECT_EQ(
        Command("abc", -1, kAllConnections, 0).Serialize(),
        R"({"send_connect_to_conference":{"tag":"abc","connecter_id":-1,"connecter_connection_id":4294967295}})");
    EXPECT_EQ(
        Command("abc", 42, 3, 9).Serialize(),
        R"({"send_connect_to_conference":{"tag":"abc","connecter_id":42,"connecter_connection_id":3,"flags":9}})");
}

TEST(CmdSendConnectToConferenceTest, Reading) {
    // Both -1 and 4294967295 arrive as kAllConnections, because the connection id keeps the low 32
    // bits. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the id must not pass
    // through floating point. A bad flags value fails the read after tag has been stored.
    const ReadCase<Command> kCases[] = {
        {R"({"send_connect_to_conference":{"tag":"abc","connecter_id":42,"connecter_connection_id":-1,"flags":true}})",
         "ok", Command("abc", 42, kAllConnections, 1)},
        {R"({"send_connect_to_conference":{"connecter_connection_id":4294967295}})", "ok",
         Command("", 0, kAllConnections, 0)},
        {R"({"send_connect_to_conference":{"connecter_id":9007199254740993}})", "ok",
         Command("", 9007199254740993, 0, 0)},
        {R"({"send_connect_to_conference":{"connecter_id":-2.5}})", "ok", Command("", -2, 0, 0)},
        {R"({"send_connect_to_conference":{"connecter_id":true}})", kNumber + "boolean", Command()},
        {R"({"send_connect_to_conference":{"tag":"t","flags":"1"}})", kNumber + "string",
         Command("t", 0, 0, 0)},
    };
    CheckReads(kCases);
}

}  // namespace
