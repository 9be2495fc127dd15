/*
 * Checks how the contacts_update command becomes a JSON frame and how it is read back. The writer
 * is compared with exact text. The reader gets its frames through Outcome, which yields "ok",
 * "false" for broken JSON or the text of the error raised, and the record is examined even after a
 * failure. The two integers follow different rules: action keeps 32 bits, while client_id is a
 * whole signed 64-bit number.
 */
#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "proto/CmdContactsUpdate.h"

namespace cmd_contacts_update_test {

using Proto::CONTACTS_UPDATE::Action;
using Proto::CONTACTS_UPDATE::Command;
using namespace CmdTest;

TEST(CmdContactsUpdateTest, Writer) {
    EXPECT_EQ(Command(Action::Add, 1005).Serialize(),
              R"({"contacts_update":{"action":1,"client_id":1005}})");
    EXPECT_EQ(Command().Serialize(), R"({"contacts_update":{"action":0,"client_id":-1}})");
    // The action goes out unsigned, so -1 becomes 2^32 - 1 = 4294967295, while client_id keeps its
    // sign.
    EXPECT_EQ(Command(Action{-1}, -5).Serialize(),
              R"({"contacts_update":{"action":4294967295,"client_id":-5}})");
}

TEST(CmdContactsUpdateTest, Reader) {
    struct Case {
        const char* frame;
        std::string outcome;
        int32_t action;
        int64_t client_id;
    };
    // Absent fields keep action 0 and client_id -1, and a payload that is not an object (5) reads
    // as if both were absent. Fractions are cut, so 7.9 gives 7. A boolean is accepted for action
    // but refused for client_id.
    const Case kCases[] = {
        {R"({"contacts_update":{"action":1,"client_id":1005}})", "ok", 1, 1005},
        {R"({"contacts_update":{"action":2}})", "ok", 2, -1},
        {R"({"contacts_update":5})", "ok", 0, -1},
        {R"({"contacts_update":{"action":true,"client_id":7.9}})", "ok", 1, 7},
        {R"({"contacts_update":{"action":2.9}})", "ok", 2, -1},
        // A user id is read whole: -1 stays -1 (refused later as below 1) and 4294967301 is
        // not user 5.
        {R"({"contacts_update":{"action":1,"client_id":-1}})", "ok", 1, -1},
        {R"({"contacts_update":{"action":1,"client_id":4294967301}})", "ok", 1, 4294967301},
        {R"({"contacts_update":{"action":1,"client_id":18446744073709551615}})",
         "302 number out of range for a signed 64-bit field", 1, -1},
        {R"({"contacts_update":{"client_id":true}})", kNotNumber + "boolean", 0, -1},
        {R"({"contacts_update":{"client_id":"5"}})", kNotNumber + "string", 0, -1},
        {R"({"contacts_update":{})", "false", 0, -1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command cmd;
        EXPECT_EQ(Outcome(cmd, c.frame), c.outcome);
        EXPECT_EQ(static_cast<int32_t>(cmd.action), c.action);
        EXPECT_EQ(cmd.client_id, c.client_id);
    }
    const std::string name(Proto::CONTACTS_UPDATE::NAME);
    CheckConversions<Command>(name, "action", kU32, [](const Command& c) {
        return Num(static_cast<uint32_t>(c.action));
    });
    CheckConversions<Command>(name, "client_id", kI64,
                              [](const Command& c) { return Num(c.client_id); });
}

}  // namespace
