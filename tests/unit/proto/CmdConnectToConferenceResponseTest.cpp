/*
 * Checks connect_to_conference_response, which reports a result and, on success, the details of
 * the conference joined. Writing fixes which fields are left out, Reading compares the whole
 * record after good and failed reads, and a round trip closes the test.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdConnectToConferenceResponse.h"

namespace cmd_connect_to_conference_response_test {

using Proto::CONNECT_TO_CONFERENCE_RESPONSE::Command;
using Proto::CONNECT_TO_CONFERENCE_RESPONSE::Result;
using namespace MediaCmdTest;

TEST(CmdConnectToConferenceResponseTest, Writing) {
    struct Case {
        Command record;
        std::string expected;
    };
    // The result is written even when 0; other fields are left out when zero, empty or false. An
    // id of -1 is therefore written, unlike in conference_update_response. The last case uses the
    // largest unsigned 32-bit and 64-bit values, which would turn negative if grants or started_at
    // were handled as signed.
    const Case kCases[] = {
        {Command(Result::Success, 1042, 16, 1007, "team-weekly", "Team weekly", false, 1767261600,
                 1767265200),
         R"({"connect_to_conference_response":{"result":1,"grants":16,"id":1042,"founder_id":1007,"tag":"team-weekly","name":"Team weekly","started_at":1767261600,"ends_at":1767265200}})"},
        {Command(Result::NotFound), R"({"connect_to_conference_response":{"result":2}})"},
        {Command(Result::NotAllowed), R"({"connect_to_conference_response":{"result":3}})"},
        {Command(), R"({"connect_to_conference_response":{"result":0}})"},
        {Command(Result::Success, -1, 0, 0, "", "", true, 0, 0),
         R"({"connect_to_conference_response":{"result":1,"id":-1,"temp":1}})"},
        {Command(Result::Success, 1, 4294967295u, 0, "a/\"", "", false, 18446744073709551615u, 0),
         R"({"connect_to_conference_response":{"result":1,"grants":4294967295,"id":1,"tag":"a\/\"","started_at":18446744073709551615}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.record.Serialize(), c.expected);
    }
}

TEST(CmdConnectToConferenceResponseTest, Reading) {
    // The result is read before id and ends_at, so an error in either leaves Success in the
    // record. Booleans are accepted for temp and grants, where true gives 1, but refused for id
    // and ends_at. A fraction is cut, 5.5 to 5.
    const ReadCase<Command> kCases[] = {
        {R"({"connect_to_conference_response":{"result":1,"temp":true,"grants":true,"started_at":5.5}})",
         "ok", Command(Result::Success, 0, 1, 0, "", "", true, 5, 0)},
        {R"({"connect_to_conference_response":{"id":1}})", MissingKey("result"), Command()},
        {R"({"connect_to_conference_response":{"result":1,"id":true}})", kNumber + "boolean",
         Command(Result::Success)},
        {R"({"connect_to_conference_response":{"result":1,"ends_at":false}})", kNumber + "boolean",
         Command(Result::Success)},
        {R"({"connect_to_conference_response":{"result":"1"}})", kNumber + "string", Command()},
        {R"({"connect_to_conference_response":[]})", kCannotAt + "array", Command()},
    };
    CheckReads(kCases);
    // The numbers all differ, so two swapped fields cannot cancel out: id 3, grants 2, founder_id
    // 1, started_at 7 and ends_at 8.
    const Command full(Result{5}, 3, 2, 1, Awkward(), Awkward(), true, 7, 8);
    Command back;
    ASSERT_TRUE(back.Parse(full.Serialize()));
    EXPECT_EQ(back, full);
}

}  // namespace
