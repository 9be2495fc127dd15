/*
 * Covers the change_contact_state frame: when last_seen is written, and how each field converts
 * JSON values on reading. The shared conversion checks run once per field, with a getter that
 * turns the parsed field into text.
 */
#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "proto/CmdChangeContactState.h"

namespace cmd_change_contact_state_test {

using Proto::MemberState;
using Proto::CHANGE_CONTACT_STATE::Command;
using namespace CmdTest;

// The time is written only when positive: both 0 and -4 leave last_seen out, while id and state
// appear even at 0.
TEST(CmdChangeContactStateTest, Writer) {
    EXPECT_EQ(Command(1005, MemberState::Online, 1767225600).Serialize(),
              R"({"change_contact_state":{"id":1005,"state":2,"last_seen":1767225600}})");
    EXPECT_EQ(Command(1005, MemberState::Online, 0).Serialize(),
              R"({"change_contact_state":{"id":1005,"state":2}})");
    EXPECT_EQ(Command(1005, MemberState::Offline, -4).Serialize(),
              R"({"change_contact_state":{"id":1005,"state":1}})");
    EXPECT_EQ(Command().Serialize(), R"({"change_contact_state":{"id":0,"state":0}})");
}

TEST(CmdChangeContactStateTest, Reader) {
    // Negative id and state must survive the trip, but last_seen has to be positive or it would
    // not be written; the largest signed 64-bit value tests its upper end.
    const Command full(-3, MemberState{-2}, 9223372036854775807);
    Command back;
    ASSERT_EQ(Outcome(back, full.Serialize()), "ok");
    EXPECT_EQ(back, full);
    Command cmd;
    EXPECT_EQ(Outcome(cmd, R"({"change_contact_state":[]})"), "ok");
    EXPECT_EQ(cmd, Command());
    const std::string name(Proto::CHANGE_CONTACT_STATE::NAME);
    CheckConversions<Command>(name, "id", kI64, [](const Command& c) { return Num(c.id); });
    CheckConversions<Command>(name, "state", kI32, [](const Command& c) { return Num(c.state); });
    CheckConversions<Command>(name, "last_seen", kI64,
                              [](const Command& c) { return Num(c.last_seen); });
}

}  // namespace
