/*
 * Checks connect_to_conference_request, which carries a conference tag, an optional join token and
 * four flags. Writing fixes which keys appear. Reading hands a table of frames, outcomes and
 * expected records to CheckReads, then makes a round trip with awkward text in both strings.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdConnectToConferenceRequest.h"

namespace cmd_connect_to_conference_request_test {

using Proto::CONNECT_TO_CONFERENCE_REQUEST::Command;
using namespace MediaCmdTest;

TEST(CmdConnectToConferenceRequestTest, Writing) {
    struct Case {
        Command record;
        std::string expected;
    };
    // The tag is written even when empty, whereas an empty token and clear flags are left out and
    // set flags are written as 1. The third case sets the first and third flag, which ties the
    // constructor's order to connect_members and has_microphone. The token comes last in the
    // constructor but second in the frame.
    const Case kCases[] = {
        {Command(), R"({"connect_to_conference_request":{"tag":""}})"},
        {Command("team-weekly"), R"({"connect_to_conference_request":{"tag":"team-weekly"}})"},
        {Command("team-weekly", true, false, true, false, ""),
         R"({"connect_to_conference_request":{"tag":"team-weekly","connect_members":1,"has_microphone":1}})"},
        {Command("t", true, true, true, true, "tok/en"),
         R"({"connect_to_conference_request":{"tag":"t","join_token":"tok\/en","connect_members":1,"has_camera":1,"has_microphone":1,"has_demonstration":1}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.record.Serialize(), c.expected);
    }
}

TEST(CmdConnectToConferenceRequestTest, Reading) {
    // No key is required, and an array or null as payload leaves a default record. A flag accepts
    // true or 1 but not the text "1".
    const ReadCase<Command> kCases[] = {
        {R"({"connect_to_conference_request":{"tag":"t","has_camera":true}})", "ok",
         Command("t", false, true, false, false, "")},
        {R"({"connect_to_conference_request":{"has_camera":1,"join_token":"j"}})", "ok",
         Command("", false, true, false, false, "j")},
        // Flags are 8-bit numbers: 0.9 and 256 leave them clear.
        {R"({"connect_to_conference_request":{"has_camera":0.9,"has_microphone":256}})", "ok",
         Command()},
        {R"({"connect_to_conference_request":{"has_camera":"1"}})", kNumber + "string", Command()},
        {R"({"connect_to_conference_request":{"tag":["t"]}})", kString + "array", Command()},
        {R"({"connect_to_conference_request":[]})", "ok", Command()},
        {R"({"connect_to_conference_request":null})", "ok", Command()},
    };
    CheckReads(kCases);
    // Only the first and last flag are set, so a mix-up with the two between them would show in
    // the comparison.
    const Command awkward(Awkward(), true, false, false, true, Awkward());
    Command back;
    ASSERT_TRUE(back.Parse(awkward.Serialize()));
    EXPECT_EQ(back, awkward);
}

}  // namespace
