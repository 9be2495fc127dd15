/*
 * Covers the contact search command, made of a query and an optional map from user id to avatar
 * hash. The writer puts the map out as given, while the reader filters it: unusable ids and hashes
 * of the wrong length are skipped without failing the parse. Reading starts from a filled record
 * in several places, because a query missing from the frame is kept and map entries are added up
 * to a limit.
 */
#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "ProtoTestUtil.h"
#include "proto/CmdSearchContact.h"

namespace cmd_search_contact_test {

using Proto::SEARCH_CONTACT::Command;
using namespace CmdTest;

// 64 characters is the one hash length that the reader keeps, as the table in the Reader test
// shows.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

TEST(CmdSearchContactTest, Writer) {
    EXPECT_EQ(Command().Serialize(), R"({"search_contact":{"query":""}})");
    // The ids become JSON object keys, so they are written as quoted decimal text. With no hashes
    // the avatar_hashes member is left out altogether.
    EXPECT_EQ(Command("ann", {{1005, kHashA}}).Serialize(),
              R"({"search_contact":{"query":"ann","avatar_hashes":{"1005":")" + kHashA + R"("}}})");
    EXPECT_EQ(Command("q\"\\", {{-5, "x"}}).Serialize(),
              R"({"search_contact":{"query":"q\"\\","avatar_hashes":{"-5":"x"}}})");
    // Two entries: one comma between them, whatever the map's order.
    const std::string two = Command("", {{1, "a"}, {2, "b"}}).Serialize();
    EXPECT_TRUE(two == R"({"search_contact":{"query":"","avatar_hashes":{"1":"a","2":"b"}}})" ||
                two == R"({"search_contact":{"query":"","avatar_hashes":{"2":"b","1":"a"}}})")
        << two;
}

TEST(CmdSearchContactTest, RoundTrip) {
    // 4294967301 is 2^32 + 5, so an id cut to 32 bits would come back as 5 and the comparison
    // would fail.
    const Command cmd(ProtoTest::NastyText(), {{1, kHashA}, {4294967301, kHashB}});
    Command back;
    ASSERT_EQ(Outcome(back, cmd.Serialize()), "ok");
    EXPECT_EQ(back, cmd);
    const Command update(Proto::SEARCH_CONTACT::kFullListQuery);
    EXPECT_EQ(update.Serialize(), R"({"search_contact":{"query":"==UPDATE=="}})");
}

TEST(CmdSearchContactTest, Reader) {
    struct Case {
        std::string frame;
        std::string outcome;
        std::string query;  // starting from "old"
        Proto::AvatarHashes hashes;
    };
    // A leading blank is tolerated, so " 12" is id 12, but text, an empty key, zero, negative ids
    // and a number beyond the signed 64-bit range are dropped. Where "012" and "12abc" meet, "012"
    // sorts first and its hash is the one held. Hashes of 63 or 65 characters, numbers and null
    // are dropped, while 64 '#' signs pass: the length is tested, not the characters.
    const Case kCases[] = {
        {R"({"search_contact":{}})", "ok", "old", {}},
        {R"({"search_contact":"ann"})", "ok", "old", {}},
        {R"({"search_contact":{"query":5}})", "302 type must be string, but is number", "old", {}},
        {R"({"search_contact":{"query":"ann","avatar_hashes":[1,2]}})", "ok", "ann", {}},
        {R"({"search_contact":{"avatar_hashes":{" 12":")" + kHashA + R"(","abc":")" + kHashA +
             R"(","":")" + kHashA + R"(","0":")" + kHashA + R"(","-3":")" + kHashA +
             R"(","12345678901234567890":")" + kHashA + R"("}}})",
         "ok",
         "old",
         {{12, kHashA}}},
        {R"({"search_contact":{"avatar_hashes":{"12abc":")" + kHashB + R"(","012":")" + kHashA +
             R"("}}})",
         "ok",
         "old",
         {{12, kHashA}}},
        {R"({"search_contact":{"avatar_hashes":{"1":")" + std::string(63, 'a') + R"(","2":")" +
             std::string(65, 'a') + R"(","3":5,"4":null,"5":")" + std::string(64, '#') + R"("}}})",
         "ok",
         "old",
         {{5, std::string(64, '#')}}},
        {R"({"search_contact":{"query":"x")", "false", "old", {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command cmd("old");
        EXPECT_EQ(Outcome(cmd, c.frame), c.outcome);
        EXPECT_EQ(cmd.query, c.query);
        EXPECT_EQ(cmd.avatar_hashes, c.hashes);
    }
}

TEST(CmdSearchContactTest, EntriesAreAddedUpToTheLimit) {
    Proto::AvatarHashes held;
    // Ids 1 to 9999 leave exactly one free place below the limit of 10000.
    for (int64_t i = 1; i <= 9999; ++i) held.emplace(i, kHashA);
    Command cmd("", held);
    ASSERT_EQ(Outcome(cmd, R"({"search_contact":{"avatar_hashes":{"1":")" + kHashB +
                               R"(","20000":")" + kHashB + R"(","20001":")" + kHashB + R"("}}})"),
              "ok");
    // Id 1 is already held and uses no place, 20000 takes the last one, and 20001 finds the map
    // full. The parse still reports success, so a caller gets no sign of the dropped entry.
    EXPECT_EQ(cmd.avatar_hashes.size(), 10000u);
    EXPECT_EQ(cmd.avatar_hashes.at(1), kHashA);  // already held: kept
    EXPECT_EQ(cmd.avatar_hashes.at(20000), kHashB);
    EXPECT_EQ(cmd.avatar_hashes.count(20001), 0u);
}

}  // namespace
