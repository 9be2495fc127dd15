/*
 * Checks disconnect_from_conference, a command without fields: reading it only asks whether the
 * name is present in an object, whatever the payload is.
 */
#include "proto/CmdDisconnectFromConference.h"

#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"

namespace cmd_disconnect_from_conference_test {

using Proto::DISCONNECT_FROM_CONFERENCE::Command;
using namespace MediaCmdTest;

TEST(CmdDisconnectFromConferenceTest, WritingAndReading) {
    EXPECT_EQ(Command().Serialize(), R"({"disconnect_from_conference":{}})");
    struct Case {
        const char* frame;
        std::string outcome;
        bool logged;
    };
    // Valid JSON without the name returns false quietly, where delivery_messages raises map::at;
    // only broken JSON is logged.
    const Case kCases[] = {
        {R"({"disconnect_from_conference":null})", "ok", false},
        {R"({"disconnect_from_conference":{}})", "ok", false},
        {R"({"disconnect_from_conference":[1]})", "ok", false},
        {R"({"other":{}})", "false", false},
        {R"([1])", "false", false},
        {R"(5)", "false", false},
        {R"({"disconnect_from_conference":)", "false", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        // Must exist before the read, and a new one per row keeps log text from leaking into the
        // next.
        mvtest::LogCapture log(ProtoTest::kErrorLog);
        Command record;
        EXPECT_EQ(Outcome(record, c.frame), c.outcome);
        EXPECT_EQ(log.Take().empty(), !c.logged);
    }
}

}  // namespace
