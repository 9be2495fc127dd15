/*
 * Checks call_response frames by parsing each one and writing it again, so a single expected text
 * covers both directions. Defaults are written out in full, with id and connection_id ahead of the
 * name.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdCallResponse.h"

namespace cmd_call_response_test {

using Proto::CALL_RESPONSE::Command;
using Proto::CALL_RESPONSE::Type;
using namespace MediaCmdTest;

TEST(CmdCallResponseTest, WritingAndReading) {
    EXPECT_EQ(Command().Serialize(),
              R"({"call_response":{"id":0,"connection_id":0,"name":"","type":0,"time_limit":0}})");
    EXPECT_EQ(
        Command(0, 0, "42", Type::Refused, 0).Serialize(),
        R"({"call_response":{"id":0,"connection_id":0,"name":"42","type":1,"time_limit":0}})");
    struct Case {
        const char* frame;
        // Holds either the rewritten frame or, for a refused one, "error: " followed by the
        // library's message.
        std::string written;
    };
    // A time_limit of -1 and the largest unsigned 64-bit number end as the same value. The type is
    // signed and 32 bits wide, so 4294967295 comes back as -1.
    const Case kCases[] = {
        {R"({"call_response":{"time_limit":-1}})",
         R"({"call_response":{"id":0,"connection_id":0,"name":"","type":0,"time_limit":18446744073709551615}})"},
        {R"({"call_response":{"time_limit":18446744073709551615}})",
         R"({"call_response":{"id":0,"connection_id":0,"name":"","type":0,"time_limit":18446744073709551615}})"},
        {R"({"call_response":{"type":4294967295}})",
         R"({"call_response":{"id":0,"connection_id":0,"name":"","type":-1,"time_limit":0}})"},
        {R"({"call_response":{"id":17,"connection_id":3,"type":2,"name":"x"}})",
         R"({"call_response":{"id":17,"connection_id":3,"name":"x","type":2,"time_limit":0}})"},
        {R"({"call_response":{"name":["x"]}})", "error: " + kString + "array"},
        {R"({"call_response":{"id":true}})", "error: " + kNumber + "boolean"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(Rewrite<Command>(c.frame), c.written);
    }
    // No field is at its default, so one lost in either direction would break the equality.
    const Command awkward(5, 6, Awkward(), Type::Unreachable, 1);
    Command back;
    ASSERT_TRUE(back.Parse(awkward.Serialize()));
    EXPECT_EQ(back, awkward);
}

}  // namespace
