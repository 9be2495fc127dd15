/*
 * Checks the user_update_response record in both directions. The writer puts out action and result
 * even when they are 0, but drops an empty message and a user_id of -1. The reader treats all
 * members as optional, unlike the one for user_update_request, which insists on action.
 */
#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "proto/CmdUserUpdateResponse.h"

namespace cmd_user_update_response_test {

using Proto::USER_UPDATE_REQUEST::Action;
using Proto::USER_UPDATE_RESPONSE::Command;
using Proto::USER_UPDATE_RESPONSE::Result;
using namespace CmdTest;

TEST(CmdUserUpdateResponseTest, Writer) {
    EXPECT_EQ(Command().Serialize(), R"({"user_update_response":{"action":0,"result":0}})");
    // A user_id of -1 stands for "none" and is left out. The cases below show that the test is for
    // exactly -1: both 0 and -2 are written.
    EXPECT_EQ(Command(Action::ChangeMeta, Result::LoginExists, -1, "").Serialize(),
              R"({"user_update_response":{"action":2,"result":3}})");
    EXPECT_EQ(Command(Action::ChangeMeta, Result::Success, 42, "").Serialize(),
              R"({"user_update_response":{"action":2,"result":1,"user_id":42}})");
    EXPECT_EQ(Command(Action::Register, Result::Success, 0, "").Serialize(),
              R"({"user_update_response":{"action":1,"result":1,"user_id":0}})");
    // Action and result values outside the named ones are written as plain signed numbers, without
    // a range check.
    EXPECT_EQ(Command(Action{-1}, Result{-4}, -2, "m\n").Serialize(),
              R"({"user_update_response":{"action":-1,"result":-4,"user_id":-2,"message":"m\n"}})");
}

TEST(CmdUserUpdateResponseTest, Reader) {
    const Command full(Action::Register, Result::RegistrationDisabled, 77, "msg");
    Command back;
    ASSERT_EQ(Outcome(back, full.Serialize()), "ok");
    EXPECT_EQ(back, full);
    // A string or an array as the body counts as a body without members, so the record keeps its
    // defaults.
    for (const char* frame : {R"({"user_update_response":"x"})", R"({"user_update_response":[]})",
                              R"({"user_update_response":{}})"}) {
        Command cmd;
        EXPECT_EQ(Outcome(cmd, frame), "ok") << frame;
        EXPECT_EQ(cmd, Command()) << frame;
    }
    Command cmd;
    EXPECT_EQ(Outcome(cmd, R"({"user_update_response":{"message":1}})"),
              "302 type must be string, but is number");
    EXPECT_EQ(Outcome(cmd, R"({"user_update_response":{"result":1})"), "false");
    const std::string name(Proto::USER_UPDATE_RESPONSE::NAME);
    // CheckConversions builds a new record for each row, so a failed row cannot affect the next.
    // The enums are compared through their underlying numbers.
    CheckConversions<Command>(name, "action", kI32, [](const Command& c) { return Num(c.action); });
    CheckConversions<Command>(name, "result", kI32, [](const Command& c) { return Num(c.result); });
    CheckConversions<Command>(name, "user_id", kI64,
                              [](const Command& c) { return Num(c.user_id); });
}

}  // namespace
