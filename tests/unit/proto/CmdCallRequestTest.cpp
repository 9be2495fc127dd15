/*
 * Fixes the exact call_request text and how loosely it is read. The writer puts out all five
 * fields even at their defaults, while the reader fills absent ones with defaults, so short frames
 * are accepted. Round trips and the names of the types complete the checks.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdCallRequest.h"

namespace cmd_call_request_test {

using Proto::CALL_REQUEST::Command;
using Proto::CALL_REQUEST::Type;
using namespace MediaCmdTest;

TEST(CmdCallRequestTest, Writing) {
    EXPECT_EQ(Command().Serialize(),
              R"({"call_request":{"name":"","id":0,"connection_id":0,"type":0,"time_limit":0}})");
    EXPECT_EQ(
        Command("Ann", 17, 3, Type::Invocation, 0).Serialize(),
        R"({"call_request":{"name":"Ann","id":17,"connection_id":3,"type":1,"time_limit":0}})");
    EXPECT_EQ(Command("", 0, 0, Type::Cancel, 0).Serialize(),
              R"({"call_request":{"name":"","id":0,"connection_id":0,"type":2,"time_limit":0}})");
    EXPECT_EQ(
        Command("a\"b\\", -1, 4294967295u, Type{-1}, 18446744073709551615u).Serialize(),
        R"({"call_request":{"name":"a\"b\\","id":-1,"connection_id":4294967295,"type":-1,"time_limit":18446744073709551615}})");
}

TEST(CmdCallRequestTest, Reading) {
    // Negative input wraps in the unsigned fields: -1 becomes 4294967295 in connection_id and
    // 18446744073709551615 in time_limit. The id keeps 4294967296, so it is wider than 32 bits. A
    // boolean is taken for type, true giving Invocation, but refused for time_limit. A body of []
    // or null leaves the command at its defaults.
    const ReadCase<Command> kCases[] = {
        {R"({"call_request":{"name":"42","type":1}})", "ok",
         Command("42", 0, 0, Type::Invocation, 0)},
        {R"({"call_request":{"type":true}})", "ok", Command("", 0, 0, Type::Invocation, 0)},
        {R"({"call_request":{"time_limit":-1,"connection_id":-1}})", "ok",
         Command("", 0, 4294967295u, Type::Undefined, 18446744073709551615u)},
        {R"({"call_request":{"id":4294967296}})", "ok", Command("", 4294967296, 0, Type{}, 0)},
        {R"({"call_request":{"id":"5"}})", kNumber + "string", Command()},
        {R"({"call_request":{"time_limit":true}})", kNumber + "boolean", Command()},
        {R"({"call_request":[]})", "ok", Command()},
        {R"({"call_request":null})", "ok", Command()},
    };
    CheckReads(kCases);
    const Command awkward(Awkward(), 1, 2, Type::Cancel, 3);
    Command back;
    ASSERT_TRUE(back.Parse(awkward.Serialize()));
    EXPECT_EQ(back, awkward);
}

TEST(CmdCallRequestTest, TypeTexts) {
    EXPECT_EQ(Proto::CALL_REQUEST::str(Type::Undefined), "Undefined");
    EXPECT_EQ(Proto::CALL_REQUEST::str(Type::Invocation), "Invocation");
    EXPECT_EQ(Proto::CALL_REQUEST::str(Type::Cancel), "Cancel");
    // Numbers outside the enumeration give an empty text, on either side of the known range.
    EXPECT_EQ(Proto::CALL_REQUEST::str(Type{7}), "");
    EXPECT_EQ(Proto::CALL_REQUEST::str(Type{-1}), "");
}

}  // namespace
