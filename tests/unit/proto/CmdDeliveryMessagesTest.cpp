/*
 * Checks the delivery_messages command in its plain form and in the paged form, where a
 * history_page object follows the message list. Expected frames are built from each message's own
 * Serialize, so these tests fix the framing and not the message format. Reading is checked by guid
 * order, by a full round trip and, for broken JSON, by the line it leaves in the error log.
 */
#include "proto/CmdDeliveryMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "CmdTestUtil.h"
#include "ProtoTestUtil.h"

namespace cmd_delivery_messages_test {

using Proto::Message;
using Proto::DELIVERY_MESSAGES::Command;
using Proto::DELIVERY_MESSAGES::HistoryPage;
using namespace CmdTest;

// Leaves the other fields of the message at their defaults.
Message Msg(const char* guid, const char* text) {
    Message m;
    m.guid = guid;
    m.text = text;
    return m;
}

TEST(CmdDeliveryMessagesTest, Writer) {
    EXPECT_EQ(Command().Serialize(), R"({"delivery_messages":[]})");
    const Message a = Msg("a", "x");
    const Message b = Msg("b", "y/\"");
    EXPECT_EQ(Command(a).Serialize(), "{\"delivery_messages\":[" + a.Serialize() + "]}");
    EXPECT_EQ(Command({a, b}).Serialize(),
              "{\"delivery_messages\":[" + a.Serialize() + "," + b.Serialize() + "]}");
}

// The page fields are written even when empty or zero, so an empty answer still tells its chat_key
// and request_id.
TEST(CmdDeliveryMessagesTest, PagedAnswer) {
    const Message a = Msg("a", "x");
    const HistoryPage page{"dm:42", 2, true, "p7", 57};
    EXPECT_EQ(
        Command({a, a}).SerializePaged(page),
        "{\"delivery_messages\":[" + a.Serialize() + "," + a.Serialize() +
            R"(],"history_page":{"chat_key":"dm:42","count":2,"has_more":true,"request_id":"p7","total_count":57}})");
    EXPECT_EQ(
        Command().SerializePaged(HistoryPage{"conf:t/1", 0, false, "", 0}),
        R"({"delivery_messages":[],"history_page":{"chat_key":"conf:t/1","count":0,"has_more":false,"request_id":"","total_count":0}})");
    // Stored text that is not UTF-8 still gives a valid frame.
    const std::string odd = Command().SerializePaged(HistoryPage{"conf:\xff", 0, false, "", 0});
    // Byte FF cannot occur in UTF-8, so it is written as the replacement character U+FFFD, whose
    // bytes are EF BF BD.
    EXPECT_NE(odd.find("\"chat_key\":\"conf:\xEF\xBF\xBD\""), std::string::npos) << odd;
    EXPECT_TRUE(nlohmann::json::accept(odd)) << odd;
}

TEST(CmdDeliveryMessagesTest, Reader) {
    const std::string A = R"({"guid":"a","text":"1"})";
    const std::string B = R"({"guid":"b","text":"2"})";
    const auto guids = [](const Command& c) {
        std::string s;
        for (const Message& m : c.message_list) s += m.guid + ",";
        return s;
    };
    // Object payloads are read in sorted key order, which puts "a" first although "b" comes first
    // in the frame. Reading stops at the first bad element: with A, one without a guid, then B,
    // the list holds only "a". The command name is case-sensitive.
    const ReadCase kCases[] = {
        {R"({"delivery_messages":[]})", "ok", ""},
        {R"({"delivery_messages":null})", "ok", ""},
        {R"({"delivery_messages":[)" + A + "," + B + "]}", "ok", "a,b,"},
        {R"({"delivery_messages":{"b":)" + B + R"(,"a":)" + A + "}}", "ok", "a,b,"},
        {R"({"delivery_messages":[)" + A + ",5]}", "302 type must be object, but is number", "a,"},
        {R"({"delivery_messages":"x"})", "302 type must be object, but is string", ""},
        {R"({"delivery_messages":[)" + A + R"(,{"text":"no guid"},)" + B + "]}", "map::at", "a,"},
        {R"({"delivery_messages":[{"guid":"g","author_id":18446744073709551615}]})",
         "302 number out of range for a signed 64-bit field", ""},
        {R"({"Delivery_Messages":[]})", "map::at", ""},
        {R"({"delivery_messages":[)", "false", ""},
    };
    CheckReads<Command>(kCases, guids);
    Message full = Msg("g1", "");
    full.text = ProtoTest::NastyText();
    // This is 2^32 + 5, so a reader or writer that kept only 32 bits would bring back 5 and fail
    // the comparison.
    full.author_id = 4294967301;
    full.dt = 1767225600;
    const Command list({full, Msg("g2", "t")});
    Command back;
    ASSERT_EQ(Outcome(back, list.Serialize()), "ok");
    EXPECT_EQ(back, list);
}

// The capture is a member, so it is in place before the test body parses anything.
class CmdDeliveryMessagesLogTest : public ::testing::Test {
protected:
    mvtest::LogCapture log_{ProtoTest::kErrorLog};
};

TEST_F(CmdDeliveryMessagesLogTest, SyntaxErrorLogsOneLine) {
    Command cmd;
    EXPECT_FALSE(cmd.Parse("not json"));
    const std::string log = log_.Take();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The parser stops at byte 2 because "n" could begin null, but "o" cannot follow it.
    EXPECT_EQ(
        log.rfind("critical proto::delivery_messages :: error parse json (byte: 2, what: ", 0), 0u)
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

}  // namespace
