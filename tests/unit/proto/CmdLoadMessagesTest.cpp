/*
 * Checks the load_messages command, a set of optional filters for fetching messages. The writer
 * leaves out fields that still hold their defaults and puts the rest in ascending key order. The
 * reader mirrors this: absent keys leave defaults, so an empty payload equals a default record. A
 * last test runs each integer field through the shared conversion tables.
 */
#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "ProtoTestUtil.h"
#include "proto/CmdLoadMessages.h"

namespace cmd_load_messages_test {

using Proto::LOAD_MESSAGES::Command;
using namespace CmdTest;

TEST(CmdLoadMessagesTest, Writer) {
    Command page;
    page.before_dt = 900;
    page.contact_id = 42;
    page.limit = 20;
    page.request_id = "p7";
    // The one-argument constructor sets from_dt. It is set before before_dt here, yet before_dt is
    // written first, which shows that key order does not depend on assignment order.
    Command both(5);
    both.before_dt = 7;
    Command all(1);
    all.before_dt = 2;
    all.before_guid = "g/1";
    all.contact_id = -3;
    all.conference_tag = "t";
    all.limit = 4;
    all.latest_per_chat = 1;
    all.request_id = "r";
    struct Case {
        const char* name;
        std::string got;
        std::string frame;
    };
    const Case kCases[] = {
        {"default", Command().Serialize(), R"({"load_messages":{}})"},
        {"page", page.Serialize(),
         R"({"load_messages":{"before_dt":900,"contact_id":42,"limit":20,"request_id":"p7"}})"},
        {"keys in ascending order", both.Serialize(),
         R"({"load_messages":{"before_dt":7,"from_dt":5}})"},
        {"every key, library escaping", all.Serialize(),
         R"({"load_messages":{"before_dt":2,"before_guid":"g/1","conference_tag":"t","contact_id":-3,"from_dt":1,"latest_per_chat":1,"limit":4,"request_id":"r"}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.frame);
    }
}

TEST(CmdLoadMessagesTest, Reader) {
    Command cmd;
    ASSERT_EQ(Outcome(cmd, R"({"load_messages":{"latest_per_chat":true}})"), "ok");
    // The field is a number and not a flag, so true is stored as 1 and written back as 1.
    EXPECT_EQ(cmd.latest_per_chat, 1u);
    EXPECT_EQ(cmd.Serialize(), R"({"load_messages":{"latest_per_chat":1}})");
    struct Case {
        const char* frame;
        std::string outcome;
    };
    // An array, null or an object with only unknown keys reads as a default record. Known keys are
    // still checked for type: limit refuses text, and request_id refuses a number.
    const Case kCases[] = {
        {R"({"load_messages":{"limit":"20"}})", kNotNumber + "string"},
        {R"({"load_messages":{"request_id":7}})", "302 type must be string, but is number"},
        {R"({"load_messages":[]})", "ok"},
        {R"({"load_messages":null})", "ok"},
        {R"({"load_messages":{"x":1}})", "ok"},
        {R"({"load_messages":{})", "false"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command fresh;
        EXPECT_EQ(Outcome(fresh, c.frame), c.outcome);
        // Only successful rows are compared with the default record; after an error the test makes
        // no claim about the fields.
        if (c.outcome == "ok") EXPECT_EQ(fresh, Command());
    }
    Command full(18446744073709551615u);
    full.before_guid = ProtoTest::NastyText();
    // The lowest signed 64-bit value is written as a subtraction because the literal
    // 9223372036854775808 does not fit a signed 64-bit type.
    full.contact_id = -9223372036854775807 - 1;
    full.limit = 4294967295u;
    full.request_id = "r";
    Command back;
    ASSERT_EQ(Outcome(back, full.Serialize()), "ok");
    EXPECT_EQ(back, full);
}

TEST(CmdLoadMessagesTest, Conversions) {
    const std::string name(Proto::LOAD_MESSAGES::NAME);
    // The table must match each field's width and sign: the two times are unsigned 64-bit,
    // contact_id is signed 64-bit, and limit and latest_per_chat are unsigned 32-bit.
    CheckConversions<Command>(name, "from_dt", kU64,
                              [](const Command& c) { return Num(c.from_dt); });
    CheckConversions<Command>(name, "before_dt", kU64,
                              [](const Command& c) { return Num(c.before_dt); });
    CheckConversions<Command>(name, "contact_id", kI64,
                              [](const Command& c) { return Num(c.contact_id); });
    CheckConversions<Command>(name, "limit", kU32, [](const Command& c) { return Num(c.limit); });
    CheckConversions<Command>(name, "latest_per_chat", kU32,
                              [](const Command& c) { return Num(c.latest_per_chat); });
}

}  // namespace
