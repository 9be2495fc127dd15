/*
 * Checks conference_update_request, which pairs an action number with a whole conference. Writing
 * takes the conference part from Conference::Serialize(), so it fixes just the envelope and the
 * order of the two keys. Reading looks at the outcome and at the action and tag left in a fresh
 * record, which shows how far a failed read got. RoundTrip sends a filled conference with two
 * members through both directions.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdConferenceUpdateRequest.h"

namespace cmd_conference_update_request_test {

using Proto::Conference;
using Proto::CONFERENCE_UPDATE_REQUEST::Action;
using Proto::CONFERENCE_UPDATE_REQUEST::Command;
using namespace MediaCmdTest;

TEST(CmdConferenceUpdateRequestTest, Writing) {
    EXPECT_EQ(Command().Serialize(), R"({"conference_update_request":{"action":0,"conference":)" +
                                         Conference().Serialize() + "}}");
    Conference weekly(7, "weekly", "Weekly \"sales\"", "", "", 12, Proto::ConferenceType{}, 16, 0,
                      {Proto::Member(1, "A")}, false, false, false);
    EXPECT_EQ(
        Command(Action::Create, weekly).Serialize(),
        R"({"conference_update_request":{"action":1,"conference":)" + weekly.Serialize() + "}}");
}

TEST(CmdConferenceUpdateRequestTest, Reading) {
    struct Case {
        const char* frame;
        std::string outcome;
        int32_t action;
        std::string tag;
    };
    // The action is read before the conference: {"action":4} alone fails on the missing
    // conference, yet leaves 4 in the record. A missing action stays 0, true becomes 1 and 2.9 is
    // cut to 2, but the text "2" is refused. The conference is required, so an array or null as
    // payload fails too.
    const Case kCases[] = {
        {R"({"conference_update_request":{"conference":{"id":0,"tag":"weekly","members":[]}}})",
         "ok", 0, "weekly"},
        {R"({"conference_update_request":{"action":true,"conference":{"id":0,"members":[]}}})",
         "ok", 1, ""},
        {R"({"conference_update_request":{"action":2.9,"conference":{"id":0,"members":[]}}})", "ok",
         2, ""},
        {R"({"conference_update_request":{"action":-1,"conference":{"id":0,"members":[]}}})", "ok",
         -1, ""},
        // Joins by tag, leaves and deletes come without a member list; "id" stays required.
        {R"({"conference_update_request":{"conference":{"id":0,"tag":"weekly"}}})", "ok", 0,
         "weekly"},
        {R"({"conference_update_request":{"action":5,"conference":{"id":9}}})", "ok", 5, ""},
        {R"({"conference_update_request":{"action":"2","conference":{"id":0,"members":[]}}})",
         kNumber + "string", 0, ""},
        {R"({"conference_update_request":{"action":4}})", MissingKey("conference"), 4, ""},
        {R"({"conference_update_request":{"conference":[]}})", kObject + "array", 0, ""},
        {R"({"conference_update_request":[]})", kCannotAt + "array", 0, ""},
        {R"({"conference_update_request":null})", kCannotAt + "null", 0, ""},
        {R"({"conference_update_request":{"conference":{"tag":"x","members":[]}}})", "map::at", 0,
         ""},
        {R"({"conference_update_request":{"conference":{"id":1,"tag":7,"members":[]}}})",
         kString + "number", 0, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command record;
        EXPECT_EQ(Outcome(record, c.frame), c.outcome);
        // Reading does not check the range, so -1 lands in the enum as it came; the cast gives a
        // plain number to compare.
        EXPECT_EQ(static_cast<int32_t>(record.action), c.action);
        EXPECT_EQ(record.conference.tag, c.tag);
    }
}

TEST(CmdConferenceUpdateRequestTest, RoundTrip) {
    Conference c(3, "t/ag", Awkward(), "d", "F", 5, Proto::ConferenceType::Symmetric, 1, 60,
                 {Proto::Member(1, "A"), Proto::Member(2, Awkward())}, true, true, false);
    // The slash in the tag has to be escaped in the frame and come back as it was, which the
    // comparison of whole records covers along with the members.
    const Command request(Action::Edit, c);
    Command back;
    ASSERT_TRUE(back.Parse(request.Serialize()));
    EXPECT_EQ(back, request);
}

}  // namespace
