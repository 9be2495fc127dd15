/*
 * Checks the Conference record, including its nested list of members, by comparing exact JSON text
 * and by reading frames back. Id, avatar, participants_count and members are written even when
 * empty or 0; the other members are left out at those values. The reader requires id and members,
 * and reports wrong types as errors. Reading adds to the member list already held, so a reused
 * record needs Clear first.
 */
#include <gtest/gtest.h>

#include "ProtoTestUtil.h"
#include "proto/Conference.h"

namespace conference_test {

using Proto::Conference;
using Proto::ConferenceType;
using Proto::Member;
using ProtoTest::ParseOutcome;
using ProtoTest::Reserialize;

// Errors are compared here by message text without the library's error number, unlike in the tests
// built on CmdTest::Outcome.
const std::string kNum = "type must be number, but is ";
const std::string kStr = "type must be string, but is ";
const std::string kObj = "type must be object, but is ";

// The constructor does not take the schedule or the participant count, so they are set afterwards.
// The second time is 604800 seconds, exactly seven days, after the first.
Conference Weekly() {
    Conference c(7, "sales.weekly", "Weekly sales", "", "Team lead", 12, ConferenceType::Symmetric,
                 16, 0, {}, true, false, false);
    c.schedule_time = 1767603600;
    c.schedule_week_days = 2;
    c.schedule_duration = 3600;
    c.schedule_soon_time = 1768208400;
    c.participants_count = 2;
    return c;
}

TEST(ConferenceTest, Writing) {
    struct Case {
        const char* name;
        Conference conference;
        std::string expected;
    };
    // Type and founder_id must keep their minus sign, while grants and schedule_time hold the
    // largest unsigned 32-bit and 64-bit values and must not turn negative.
    Conference negatives;
    negatives.type = ConferenceType{-3};
    negatives.founder_id = -4;
    negatives.grants = 4294967295u;
    negatives.schedule_time = 18446744073709551615u;
    Conference flags(1);
    flags.schedule_clear = flags.connect_members = flags.temp = flags.deleted = true;
    Conference escaped(1);
    escaped.name = "a\"b/c";
    // The participant count is written as stored and not derived from the list: "weekly" writes 2
    // with no members, and "members" writes 0 with two.
    const Case kCases[] = {
        {"default", Conference(), R"({"id":0,"avatar":"","participants_count":0,"members":[]})"},
        {"deletion notice", Conference(42, true),
         R"({"id":42,"avatar":"","participants_count":0,"deleted":1,"members":[]})"},
        {"tag only", Conference("t"),
         R"({"id":0,"tag":"t","avatar":"","participants_count":0,"members":[]})"},
        {"weekly", Weekly(),
         R"({"id":7,"tag":"sales.weekly","name":"Weekly sales","avatar":"","founder":"Team lead","founder_id":12,"type":1,"grants":16,"schedule_time":1767603600,"schedule_week_days":2,"schedule_duration":3600,"schedule_soon_time":1768208400,"participants_count":2,"connect_members":1,"members":[]})"},
        {"signs", negatives,
         R"({"id":0,"avatar":"","founder_id":-4,"type":-3,"grants":4294967295,"schedule_time":18446744073709551615,"participants_count":0,"members":[]})"},
        {"flags", flags,
         R"({"id":1,"avatar":"","schedule_clear":1,"participants_count":0,"connect_members":1,"temp":1,"deleted":1,"members":[]})"},
        {"escaped name", escaped,
         R"({"id":1,"name":"a\"b\/c","avatar":"","participants_count":0,"members":[]})"},
        {"members",
         Conference(3, "", "", "d", "", 0, ConferenceType{}, 0, 9, {Member(1), Member(2, "B")},
                    false, true, false),
         R"({"id":3,"descr":"d","avatar":"","duration":9,"participants_count":0,"temp":1,"members":[{"id":1,"type":1},{"id":2,"type":1,"name":"B"}]})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.conference.Serialize(), c.expected);
    }
}

TEST(ConferenceTest, Reading) {
    // The end of the text for a record with nothing but an id set; each use puts the opening brace
    // and the id in front.
    const std::string kEmpty = R"("avatar":"","participants_count":0,"members":[]})";
    struct Case {
        const char* json;
        std::string outcome;
        std::string rewritten;
    };
    // Field width decides the result: id keeps 4294967301 in 64 bits, while duration 4294967297 is
    // cut to 1. True is accepted as 1 for the 32-bit grants but refused for the 64-bit founder_id.
    // Temp 256 counts as set, whereas the 8-bit flags of want_speak read 256 as clear. Members may
    // also be an object, whose values are taken in key order, so "a" with id 1 comes before "b"
    // with id 2.
    const Case kCases[] = {
        {R"({"id":1,"members":[]})", "ok", R"({"id":1,)" + kEmpty},
        {R"({"id":1})", "map::at", ""},
        {R"({"members":[]})", "map::at", ""},
        {R"({"id":1,"members":null})", "ok", R"({"id":1,)" + kEmpty},
        {R"({"id":1,"members":5})", kObj + "number", ""},
        {R"({"id":1,"members":[{"name":"x"}]})", "map::at", ""},
        {R"({"id":1,"grants":true,"members":[]})", "ok",
         R"({"id":1,"avatar":"","grants":1,"participants_count":0,"members":[]})"},
        {R"({"id":1,"founder_id":true,"members":[]})", kNum + "boolean", ""},
        {R"({"id":1,"founder_id":-4,"members":[]})", "ok",
         R"({"id":1,"avatar":"","founder_id":-4,"participants_count":0,"members":[]})"},
        {R"({"id":1,"founder_id":18446744073709551615,"members":[]})",
         "number out of range for a signed 64-bit field", ""},
        {R"({"id":4294967301,"members":[]})", "ok",
         R"({"id":4294967301,"avatar":"","participants_count":0,"members":[]})"},
        {R"({"id":1,"duration":4294967297,"members":[]})", "ok",
         R"({"id":1,"avatar":"","duration":1,"participants_count":0,"members":[]})"},
        {R"({"id":1,"type":1.9,"members":[]})", "ok",
         R"({"id":1,"avatar":"","type":1,"participants_count":0,"members":[]})"},
        {R"({"id":1,"temp":256,"members":[]})", "ok",
         R"({"id":1,"avatar":"","participants_count":0,"temp":1,"members":[]})"},
        {R"({"id":1,"avatar":null,"members":[]})", kStr + "null", ""},
        {R"({"id":1,"members":{"b":{"id":2},"a":{"id":1}}})", "ok",
         R"({"id":1,"avatar":"","participants_count":0,"members":[{"id":1,"type":1},{"id":2,"type":1}]})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.json);
        Conference conf;
        EXPECT_EQ(ParseOutcome(conf, c.json), c.outcome);
        // After an error the record may be partly filled, so its text is compared only when the
        // read succeeded.
        if (c.outcome == "ok") {
            EXPECT_EQ(conf.Serialize(), c.rewritten);
        }
    }
}

TEST(ConferenceTest, MembersAppendAndClearResets) {
    Conference c = Weekly();
    c.members = {Member(1)};
    ASSERT_EQ(ParseOutcome(c, R"({"id":7,"members":[{"id":2}]})"), "ok");
    // Two entries show that the parsed member was appended behind the existing one. The assertion
    // also guards the index 1 used next.
    ASSERT_EQ(c.members.size(), 2u);
    EXPECT_EQ(c.members[1].id, 2);

    c.temp = c.deleted = c.schedule_clear = true;
    c.avatar = "a";
    c.Clear();
    EXPECT_EQ(c, Conference());
    // Members and temp are checked by name as well, so the result for them does not depend on what
    // operator== compares.
    EXPECT_TRUE(c.members.empty());
    EXPECT_FALSE(c.temp);
}

TEST(ConferenceTest, FullRecordRoundTrips) {
    Member m(5, Proto::MemberType::User, Proto::MemberState::InConference, "l", "n", "1", {}, "",
             "av", 1, 2, true, false, true, 3, false);
    // Extreme values are used on purpose: negative id, founder and type, and the unsigned maxima
    // for grants, duration, schedule_time and participants_count. A reader or writer with too
    // narrow a type or the wrong sign would change at least one of them.
    Conference c(-1, ProtoTest::NastyText(), "n", "d/", "f\"", -12, ConferenceType{-3}, 4294967295u,
                 4294967295u, {m, Member(6)}, true, true, true);
    c.avatar = "x";
    c.schedule_time = 18446744073709551615u;
    c.schedule_week_days = 127;
    c.schedule_duration = 1;
    c.schedule_soon_time = 2;
    c.schedule_clear = true;
    c.participants_count = 4294967295u;
    const std::string text = c.Serialize();
    // Comparing the text as well as the records catches a member that is written but not covered
    // by operator==.
    EXPECT_EQ(Reserialize<Conference>(text), text);
    Conference back;
    ASSERT_EQ(ParseOutcome(back, text), "ok");
    EXPECT_EQ(back, c);
}

}  // namespace
