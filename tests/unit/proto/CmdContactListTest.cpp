/*
 * Checks the contact_list command, a list of members with a sort type and a flag for showing
 * numbers. Writer fixes the frames, RoundTrip compares whole records, and Reader reduces each
 * record to its member ids. Conversions covers the two optional fields, with the required member
 * list placed before them.
 */
#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "ProtoTestUtil.h"
#include "proto/CmdContactList.h"

namespace cmd_contact_list_test {

using Proto::Member;
using Proto::MemberState;
using Proto::CONTACT_LIST::Command;
using Proto::CONTACT_LIST::SortType;
using namespace CmdTest;

TEST(CmdContactListTest, Writer) {
    Member anna(1005, MemberState::Online, "anna", "Anna", "105", {});
    anna.last_seen = 1767225600;
    struct Case {
        const char* name;
        Command cmd;
        std::string frame;
    };
    // The members array is written even when empty, while a sort type of 0 and a clear
    // show_numbers are left out. The sort type only travels along as a number: members 7 and 3 are
    // written in the order given.
    const Case kCases[] = {
        {"default", Command(), R"({"contact_list":{"members":[]}})"},
        {"example", Command(SortType::ByNumber, true, {anna}),
         R"({"contact_list":{"sort_type":2,"show_numbers":1,"members":[{"id":1005,"type":1,"state":2,"last_seen":1767225600,"login":"anna","name":"Anna","number":"105"}]}})"},
        {"negative sort type", Command(SortType{-1}, false, {}),
         R"({"contact_list":{"sort_type":-1,"members":[]}})"},
        {"deleted user, list order kept", Command({Member(7, true), Member(3, false)}),
         R"({"contact_list":{"members":[{"id":7,"type":1,"deleted":1},{"id":3,"type":1}]}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cmd.Serialize(), c.frame);
    }
}

TEST(CmdContactListTest, RoundTrip) {
    Member m(9, MemberState::Offline, "l", ProtoTest::NastyText(), "1", {Proto::Group(3)});
    const Command cmd(SortType::ByName, true, {m, Member(10, true)});
    Command back;
    ASSERT_EQ(Outcome(back, cmd.Serialize()), "ok");
    EXPECT_EQ(back, cmd);
}

TEST(CmdContactListTest, Reader) {
    // The members key must exist, but null is accepted as an empty list. Members read before an
    // error stay, so [{"id":1},"x"] fails and still leaves "1,". The id 4294967301 is 2^32 + 5 and
    // would come back as 5 if it were cut to 32 bits.
    const ReadCase kCases[] = {
        {R"({"contact_list":{"members":{"b":{"id":2},"a":{"id":1}}}})", "ok", "1,2,"},
        {R"({"contact_list":{"members":null}})", "ok", ""},
        {R"({"contact_list":{"members":[{"id":1},{"id":2}]}})", "ok", "1,2,"},
        {R"({"contact_list":{"members":5}})", "302 type must be object, but is number", ""},
        {R"({"contact_list":{"members":[{"id":1},"x"]}})", "302 type must be object, but is string",
         "1,"},
        {R"({"contact_list":{"members":[{"name":"x"}]}})", "map::at", ""},
        {R"({"contact_list":{"sort_type":2}})", "403 key 'members' not found", ""},
        {R"({"contact_list":[]})", "304 cannot use at() with array", ""},
        {R"({"contact_list":{"members":[{"id":4294967301}]}})", "ok", "4294967301,"},
        {R"({"contact_list":{"members":[]})", "false", ""},
    };
    // Ids puts a comma after each id, so "1,2," shows both the members and their order, and an
    // empty list gives an empty string.
    CheckReads<Command>(kCases, [](const Command& c) { return Ids(c.members); });
}

TEST(CmdContactListTest, Conversions) {
    const std::string name(Proto::CONTACT_LIST::NAME);
    // Satisfies the required key, so the read does not fail for want of members.
    const std::string before = R"("members":[],)";
    CheckConversions<Command>(
        name, "sort_type", kI32, [](const Command& c) { return Num(c.sort_type); }, before);
    // show_numbers is written as 1 and not as true, so it is checked against a number table and
    // not the boolean one.
    CheckConversions<Command>(
        name, "show_numbers", kFlag32, [](const Command& c) { return Num(c.show_numbers); },
        before);
}

}  // namespace
