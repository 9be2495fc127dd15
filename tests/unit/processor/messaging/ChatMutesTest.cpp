/*
 * Drives chat mutes from a client's JSON request to the rows in the main database and back to the
 * sessions. Each test brings users online through the fixture, sends updates through the core's
 * command handler, then compares the recorded frames and the chat_mutes table. Sessions keep their
 * frames until they are taken, so tests empty them before checking that something new did or did
 * not arrive.
 */
#include "processor/messaging/ChatMutes.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "MessagingFixture.h"

namespace {

using mvtest::kAlice;
using mvtest::kBob;
using mvtest::LastFrame;
using nlohmann::json;

class ChatMutesTest : public mvtest::MessagingFixture {
protected:
    // Goes through the core's command handler rather than calling ChatMutes, so the checks on the
    // request's shape are exercised too.
    void Mute(const std::shared_ptr<mvtest::RecordingSession>& s, const json& request) {
        core_->HandleClientDiagnosticCommand(s, json{{"chat_mute_update", request}}.dump());
    }
    // What a logon sends: the session's mutes as stored.
    void SendList(const std::shared_ptr<mvtest::RecordingSession>& s) {
        Processor::ChatMutes(Processor::ProcessorPeer::Clients(*core_),
                             Processor::ProcessorPeer::MainDbPath(*core_))
            .SendList(s);
    }
    // Joins rows as "owner|type|key;" sorted by type and then key. The owner is not part of the
    // order, so the result is predictable only while no two owners share a target.
    std::string Rows() const {
        std::string out;
        for (const auto& r : mvtest::Rows(Main(), "select owner_id, target_type, target_key from "
                                                  "chat_mutes order by 2, 3", 3))
            out += r + ";";
        return out;
    }
};

TEST_F(ChatMutesTest, TargetsAreNormalisedOrRefused) {
    struct Case {
        const char* type;
        std::string key;
        int result;
        std::string answeredKey;
        std::string chatKey;
    };
    // Contact keys are reduced to a plain number: zeros, a plus sign and leading spaces go, so
    // "0042" is stored as "42". Refused keys are echoed as sent, except "12abc", which is answered
    // as "12". Conference keys may hold 1 to 128 characters. An unknown type is refused, and its
    // chat key still gets the "conf:" prefix.
    const Case kCases[] = {
        {"contact", "0042", 1, "42", "dm:42"},
        {"contact", "+7", 1, "7", "dm:7"},
        {"contact", "  9", 1, "9", "dm:9"},
        {"contact", "12abc", 0, "12", "dm:12"},
        {"contact", "abc", 0, "abc", "dm:abc"},
        {"contact", "1001", 0, "1001", "dm:1001"},  // oneself
        {"contact", "-3", 0, "-3", "dm:-3"},
        {"contact", "99999999999999999999", 0, "99999999999999999999", "dm:99999999999999999999"},
        {"conference", std::string(128, 'r'), 1, std::string(128, 'r'), "conf:" + std::string(128, 'r')},
        {"conference", std::string(129, 'r'), 0, std::string(129, 'r'), "conf:" + std::string(129, 'r')},
        {"conference", "", 0, "", "conf:"},
        {"group", "5", 0, "5", "conf:5"},
    };
    auto alice = mvtest::MessagingFixture::Online(kAlice);
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.key.substr(0, 20));
        // Drops frames from logon and the previous case, so the count below covers this request
        // alone.
        alice->Take();
        Mute(alice, {{"target_type", c.type}, {"target_key", c.key}, {"muted", true},
                     {"request_id", "r1"}});
        const auto frames = alice->Take();
        ASSERT_EQ(frames.size(), 1u);
        const json answer = json::parse(frames[0])["chat_mute_update"];
        EXPECT_EQ(answer["result"], c.result);
        EXPECT_EQ(answer["target_key"], c.answeredKey);
        EXPECT_EQ(answer["chat_key"], c.chatKey);
        EXPECT_EQ(answer["request_id"], "r1");
        EXPECT_EQ(answer.contains("error"), c.result == 0);
    }
    // Only the four accepted cases left rows. Keys sort as text, so "42" comes before "7", and
    // "conference" comes before "contact".
    EXPECT_EQ(Rows(), "1001|conference|" + std::string(128, 'r') +
                          ";1001|contact|42;1001|contact|7;1001|contact|9;");
}

TEST_F(ChatMutesTest, AConferenceChatsMutesMoveWithItsTagAndNothingElseDoes) {
    auto alice = mvtest::MessagingFixture::Online(kAlice);
    auto bob = mvtest::MessagingFixture::Online(kBob);
    // A tag may be all digits, like a contact's key.
    for (const auto& [who, type, key] :
         {std::tuple{alice, "conference", "42"}, {alice, "contact", "42"},
          {bob, "conference", "42"}, {bob, "conference", "7"}, {alice, "conference", "7"}}) {
        Mute(who, {{"target_type", type}, {"target_key", key}, {"muted", true}});
    }
    // Alice's and Bob's rows for "42" would each collide with the "7" they already hold, so five
    // rows become three. Alice's contact "42" has the same key but another type and must stay.
    ASSERT_TRUE(Processor::ChatMutes::MoveConference(Main(), "42", "7"));
    // Both had muted both chats: one row each stays.
    EXPECT_EQ(mvtest::Rows(Main(), "select owner_id, target_type, target_key from chat_mutes "
                                   "order by 1, 2, 3", 3),
              (std::vector<std::string>{"1001|conference|7", "1001|contact|42",
                                        "1002|conference|7"}));
    // A tag that nobody muted leaves nothing to move, and that still counts as success.
    EXPECT_TRUE(Processor::ChatMutes::MoveConference(Main(), "gone", "7"));
}

TEST_F(ChatMutesTest, UpdatesReachEveryCommandSessionOfTheUserAndTheListFollowsThem) {
    auto first = Online(kAlice);
    auto second = Online(kAlice);
    auto bob = Online(kBob);
    Mute(first, {{"target_type", "contact"}, {"target_key", "1002"}, {"muted", true}});
    Mute(first, {{"target_type", "conference"}, {"target_key", "room"}, {"muted", true}});
    // Two updates were sent, so the last frame is the conference one; the asking session receives
    // it as well as the user's other session.
    for (auto* s : {first.get(), second.get()})
        EXPECT_EQ(LastFrame(*s, "chat_mute_update")["chat_key"], "conf:room");
    EXPECT_TRUE(bob->Take().empty());
    // A refusal reaches the asking session only.
    second->Take();
    Mute(first, {{"target_type", "contact"}, {"target_key", "x"}, {"muted", true}});
    EXPECT_TRUE(second->Take().empty());

    // The mutes were set from the first session, yet the second one lists them, since they belong
    // to the user and not to the session.
    SendList(second);
    EXPECT_EQ(LastFrame(*second, "chat_mute_list"),
              json::parse(R"({"items":[{"chat_key":"conf:room","target_key":"room",
                 "target_type":"conference"},{"chat_key":"dm:1002","target_key":"1002",
                 "target_type":"contact"}]})"));
    // Unmuting works from either session and deletes the row instead of storing a false value, as
    // the final table shows.
    Mute(second, {{"target_type", "contact"}, {"target_key", "1002"}, {"muted", false}});
    // A user without mutes still gets a list frame, with an empty array.
    SendList(bob);
    EXPECT_EQ(LastFrame(*bob, "chat_mute_list"), json::parse(R"({"items":[]})"));
    EXPECT_EQ(Rows(), "1001|conference|room;");
}

TEST_F(ChatMutesTest, StrangersAndWrongTypesGetNoAnswer) {
    // This session was never brought online as a user, so neither the update nor the list request
    // has an owner to act for.
    auto stranger = std::make_shared<mvtest::RecordingSession>();
    Mute(stranger, {{"target_type", "contact"}, {"target_key", "1002"}, {"muted", true}});
    SendList(stranger);
    EXPECT_TRUE(stranger->Take().empty());
    auto alice = Online(kAlice);
    // A numeric key, and below it a text flag, are of the wrong JSON type. Such requests are
    // dropped silently, unlike a bad key of the right type, which is answered with result 0.
    Mute(alice, {{"target_type", "contact"}, {"target_key", 1002}, {"muted", true}});
    Mute(alice, {{"target_type", "contact"}, {"target_key", "1002"}, {"muted", "yes"}});
    EXPECT_TRUE(alice->Take().empty());
    EXPECT_EQ(Rows(), "");
}

}  // namespace
