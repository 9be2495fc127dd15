/*
 * Checks the group_update_response command, a result code with an optional group id. Exact output
 * covers the writer; the reader is checked for its errors, for one round trip and for number
 * conversion of both fields.
 */
#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "proto/CmdGroupUpdateResponse.h"

namespace cmd_group_update_response_test {

using Proto::GROUP_UPDATE_RESPONSE::Command;
using Proto::GROUP_UPDATE_RESPONSE::Result;
using namespace CmdTest;

TEST(CmdGroupUpdateResponseTest, Writer) {
    EXPECT_EQ(Command().Serialize(), R"({"group_update_response":{"result":0}})");
    EXPECT_EQ(Command(Result::NotFound).Serialize(), R"({"group_update_response":{"result":2}})");
    // The id is written only if it was given to the constructor. An explicit 0 or -2 still
    // appears, so no number can be used to mean "no id".
    EXPECT_EQ(Command(57, Result::Success).Serialize(),
              R"({"group_update_response":{"id":57,"result":1}})");
    EXPECT_EQ(Command(0, Result::Success).Serialize(),
              R"({"group_update_response":{"id":0,"result":1}})");
    EXPECT_EQ(Command(-2, Result{-1}).Serialize(),
              R"({"group_update_response":{"id":-2,"result":-1}})");
}

TEST(CmdGroupUpdateResponseTest, Reader) {
    struct Case {
        const char* frame;
        std::string outcome;
    };
    // The result is required even when an id is present. The id refuses a boolean, and a payload
    // that is not an object raises 304.
    const Case kCases[] = {
        {R"({"group_update_response":{"id":57,"result":1}})", "ok"},
        {R"({"group_update_response":{"id":true,"result":1}})", kNotNumber + "boolean"},
        {R"({"group_update_response":{"id":5}})", "403 key 'result' not found"},
        {R"({"group_update_response":"x"})", "304 cannot use at() with string"},
        {R"({"group_update_response":{"result":1})", "false"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command cmd;
        EXPECT_EQ(Outcome(cmd, c.frame), c.outcome);
    }
    // The largest signed 64-bit id, which would lose digits if it passed through a double.
    const Command sent(9223372036854775807, Result::WrongPassword);
    Command back;
    ASSERT_EQ(Outcome(back, sent.Serialize()), "ok");
    EXPECT_EQ(back, sent);
    const std::string name(Proto::GROUP_UPDATE_RESPONSE::NAME);
    CheckConversions<Command>(name, "result", kI32, [](const Command& c) { return Num(c.result); });
    // The id frames also need a result, or each would fail with "key 'result' not found".
    CheckConversions<Command>(
        name, "id", kI64, [](const Command& c) { return Num(c.id); }, R"("result":1,)");
}

}  // namespace
