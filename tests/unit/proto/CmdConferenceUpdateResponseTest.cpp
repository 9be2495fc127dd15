/*
 * Checks conference_update_response, a result number with an optional id. Writing fixes when the
 * id appears in the frame. Reading passes each frame through Rewrite, which yields the record
 * written out again or "error: " with the message, so one string covers both endings.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdConferenceUpdateResponse.h"

namespace cmd_conference_update_response_test {

using Proto::CONFERENCE_UPDATE_RESPONSE::Command;
using Proto::CONFERENCE_UPDATE_RESPONSE::Result;
using namespace MediaCmdTest;

TEST(CmdConferenceUpdateResponseTest, Writing) {
    struct Case {
        Command record;
        std::string expected;
    };
    // An id of -1 stands for "no id" and is left out, just as in records built without one. 0 and
    // -2 are ordinary values here and are written, so a test for id > 0 in the writer would break
    // two of these cases.
    const Case kCases[] = {
        {Command(), R"({"conference_update_response":{"result":0}})"},
        {Command(57, Result::Success), R"({"conference_update_response":{"id":57,"result":1}})"},
        {Command(Result::Denied), R"({"conference_update_response":{"result":4}})"},
        {Command(-1, Result::Success), R"({"conference_update_response":{"result":1}})"},
        {Command(0, Result::TagExists), R"({"conference_update_response":{"id":0,"result":3}})"},
        {Command(-2, Result{-7}), R"({"conference_update_response":{"id":-2,"result":-7}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.record.Serialize(), c.expected);
    }
}

TEST(CmdConferenceUpdateResponseTest, Reading) {
    struct Case {
        const char* frame;
        std::string written;
    };
    // The two numbers convert differently: result accepts true as 1, whereas id refuses a boolean,
    // though it does cut 5.7 to 5. The result is required even when an id is present.
    const Case kCases[] = {
        {R"({"conference_update_response":{"id":5.7,"result":1}})",
         R"({"conference_update_response":{"id":5,"result":1}})"},
        {R"({"conference_update_response":{"result":true}})",
         R"({"conference_update_response":{"result":1}})"},
        {R"({"conference_update_response":{"id":true,"result":1}})",
         "error: " + kNumber + "boolean"},
        {R"({"conference_update_response":{"id":5}})", "error: " + MissingKey("result")},
        {R"({"conference_update_response":5})", "error: " + kCannotAt + "number"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(Rewrite<Command>(c.frame), c.written);
    }
}

}  // namespace
