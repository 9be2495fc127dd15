/*
 * Pins the JSON form of the create, edit, delete, redirect and register user commands: exact text
 * from Serialize, fields and outcome text from Parse. The edit command needs the most cases
 * because it carries a list of groups, which is read element by element, grows with each Parse and
 * keeps what it has when a later element fails. Passwords travel one way: Parse takes them in,
 * Serialize leaves them out, and a malformed body is logged without its content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ApiTestUtil.h"
#include "api/UserRecords.h"
#include "support/LogCapture.h"

namespace user_records_test {

namespace CU = API::CREATE_USER;
namespace EU = API::EDIT_USER;
namespace DU = API::DELETE_USER;
namespace RDU = API::REDIRECT_USER;
namespace RGU = API::REGISTER_USER;
using ApiTest::Outcome;
using Proto::Group;

// Rows keep the serialized text, not the command, which lets five command types share one table.
struct WriteCase {
    std::string name;
    std::string written;
    std::string expected;
};

TEST(UserRecordsTest, Writer) {
    // The two groups are opposites. The first has -1 for parent, owner and level, no grants and no
    // deleted mark, and writes only id, tag and name. The second has those values set and an empty
    // tag, so it writes all but the tag.
    const std::vector<Group> two = {Group(1, -1, "a", "A", -1, "gsecret", 0, -1, false),
                                    Group(2, 1, "", "B", 7, "", 3, 1, true)};
    // Edit starts number at 4294967295, where create starts it at 0, and an edit without groups
    // writes no groups member at all. The full create row takes number and time_limit to the top
    // of unsigned 32 and 64 bits. Slashes in the redirect URL come out escaped.
    const WriteCase kCases[] = {
        {"default create", CU::Command().Serialize(),
         R"({"group_id":0,"name":"","login":"","number":0,"time_limit":0,)"
         R"("allow_create_conference":0,"use_only_tcp":0,"use_consolidator":0,"guid":""})"},
        {"full create",
         CU::Command(-4, "Ann", "ann", "secret", 4294967295u, 18446744073709551615u, true, false,
                     true, "g")
             .Serialize(),
         R"({"group_id":-4,"name":"Ann","login":"ann","number":4294967295,)"
         R"("time_limit":18446744073709551615,"allow_create_conference":1,"use_only_tcp":0,)"
         R"("use_consolidator":1,"guid":"g"})"},
        {"default edit", EU::Command().Serialize(),
         R"({"id":-1,"name":"","login":"","number":4294967295,"time_limit":0,)"
         R"("allow_create_conference":0,"use_only_tcp":0,"use_consolidator":0,"guid":""})"},
        {"edit with groups",
         EU::Command(5, "B", "b", "secret", 12, two, 60, false, true, false, "").Serialize(),
         R"({"id":5,"name":"B","login":"b","number":12,"groups":[{"id":1,"tag":"a","name":"A"},)"
         R"({"id":2,"parent_id":1,"name":"B","owner_id":7,"grants":3,"level":1,"deleted":1}],)"
         R"("time_limit":60,"allow_create_conference":0,"use_only_tcp":1,"use_consolidator":0,)"
         R"("guid":""})"},
        {"default delete", DU::Command().Serialize(), R"({"login":""})"},
        {"delete", DU::Command("a\"b").Serialize(), R"({"login":"a\"b"})"},
        {"default redirect", RDU::Command().Serialize(), R"({"login":"","url":""})"},
        {"redirect", RDU::Command("ann", "https://h/x").Serialize(),
         R"({"login":"ann","url":"https:\/\/h\/x"})"},
        {"default register", RGU::Command().Serialize(), R"({"name":"","login":"","captcha":""})"},
        {"register", RGU::Command("Ann", "ann", "secret", "k7").Serialize(),
         R"({"name":"Ann","login":"ann","captcha":"k7"})"},
    };
    for (const WriteCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
        // "secret" is also part of the group password "gsecret", so this one search covers the
        // command's own password and those of its groups.
        EXPECT_EQ(c.written.find("secret"), std::string::npos);
        EXPECT_EQ(c.written.find("password"), std::string::npos);
    }
}

// Reads the text into a default command and expects the same text back, so the text must follow
// the writer's order and escapes. A fresh command matters for edit, where Parse adds to the groups
// already there.
template <typename Cmd>
void CheckRoundTrip(const std::string& text) {
    SCOPED_TRACE(text);
    Cmd cmd;
    ASSERT_EQ(Outcome(cmd, text), "ok");
    EXPECT_EQ(cmd.Serialize(), text);
}

TEST(UserRecordsTest, RoundTrips) {
    CheckRoundTrip<CU::Command>(
        R"({"group_id":-4,"name":"Ann","login":"ann","number":7,"time_limit":9,)"
        R"("allow_create_conference":1,"use_only_tcp":1,"use_consolidator":0,"guid":"\n"})");
    CheckRoundTrip<EU::Command>(
        R"({"id":-1,"name":"","login":"","number":4294967295,"time_limit":0,)"
        R"("allow_create_conference":0,"use_only_tcp":0,"use_consolidator":0,"guid":""})");
    // Groups may be given in part: members missing from an element keep defaults that the writer
    // omits, so {"id":1,"tag":"a"} comes back without additions. The negative id -2 is kept as
    // well.
    CheckRoundTrip<EU::Command>(
        R"({"id":5,"name":"B","login":"b","number":12,"groups":[{"id":1,"tag":"a"},)"
        R"({"id":-2,"parent_id":1,"deleted":1}],"time_limit":60,"allow_create_conference":0,)"
        R"("use_only_tcp":1,"use_consolidator":0,"guid":""})");
    CheckRoundTrip<DU::Command>(R"({"login":"x\\y"})");
    CheckRoundTrip<RDU::Command>(R"({"login":"a","url":"b"})");
    CheckRoundTrip<RGU::Command>(R"({"name":"a","login":"b","captcha":"c"})");
}

TEST(UserRecordsTest, Conversions) {
    using namespace ApiTest;
    CheckConversions(CU::GROUP_ID, &CU::Command::group_id, SignedRows("0"));
    CheckConversions(CU::NAME, &CU::Command::name, TextRows(""));
    CheckConversions(CU::LOGIN, &CU::Command::login, TextRows(""));
    CheckConversions(CU::PASSWORD, &CU::Command::password, TextRows(""));
    // number and time_limit use different row sets because one is checked as an unsigned 32-bit
    // value and the other as a 64-bit one.
    CheckConversions(CU::NUMBER, &CU::Command::number, Unsigned32Rows("0"));
    CheckConversions(CU::TIME_LIMIT, &CU::Command::time_limit, Unsigned64Rows("0"));
    CheckConversions(CU::ALLOW_CREATE_CONFERENCE, &CU::Command::allow_create_conference,
                     FlagRows("0"));
    CheckConversions(CU::USE_ONLY_TCP, &CU::Command::use_only_tcp, FlagRows("0"));
    CheckConversions(CU::USE_CONSOLIDATOR, &CU::Command::use_consolidator, FlagRows("0"));
    CheckConversions(CU::GUID, &CU::Command::guid, TextRows(""));
    CheckConversions(EU::ID, &EU::Command::id, SignedRows("-1"));
    // The default row differs from create's "0", as edit starts this member at the top of its
    // range.
    CheckConversions(EU::NUMBER, &EU::Command::number, Unsigned32Rows("4294967295"));
    CheckConversions(EU::TIME_LIMIT, &EU::Command::time_limit, Unsigned64Rows("0"));
    CheckConversions(DU::LOGIN, &DU::Command::login, TextRows(""));
    CheckConversions(RDU::URL, &RDU::Command::url, TextRows(""));
    CheckConversions(RGU::CAPTCHA, &RGU::Command::captcha, TextRows(""));
    CheckConversions(RGU::PASSWORD, &RGU::Command::password, TextRows(""));
}

TEST(UserRecordsTest, CreateUserStopsAtTheFirstWronglyTypedMember) {
    CU::Command cmd;
    // The body gives guid, number, login, but members are read in the order in which they are
    // written. So login is already set when number fails, and guid, although first in the body, is
    // never reached.
    EXPECT_EQ(Outcome(cmd, R"({"guid":"g","number":"7","login":"ann"})"),
              ApiTest::kNotNumber + "string");
    EXPECT_EQ(cmd.login, "ann");
    EXPECT_EQ(cmd.guid, "");
}

// Turns the group list into one string, so a single comparison checks count and order: groups 1
// and 2 give "1,2,", with a comma after each, and no groups give an empty string.
std::string Ids(const EU::Command& cmd) {
    std::string out;
    for (const Group& g : cmd.groups) out += std::to_string(g.id) + ",";
    return out;
}

// groups is JSON text put into the body as it stands. ids lists the groups left in the command
// after the read, whether it succeeded or not.
struct GroupsCase {
    std::string groups;
    std::string outcome;
    std::string ids;
    uint64_t time_limit;  // read only when the groups read
};

TEST(UserRecordsTest, EditUserGroups) {
    // An empty list and null both add nothing. An object is accepted and its values are taken in
    // key order, so "a" with id 1 comes before "b" with id 2 although the body has them reversed.
    // An element without an id fails, even if it has a name. Groups read before the failing
    // element stay, which is why [{"id":1},7] leaves "1,".
    const GroupsCase kCases[] = {
        {"[]", "ok", "", 9},
        {"null", "ok", "", 9},
        {R"([{"id":1},{"id":2,"name":"x","password":"p"}])", "ok", "1,2,", 9},
        {R"({"b":{"id":2},"a":{"id":1}})", "ok", "1,2,", 9},
        {"5", "302 type must be object, but is number", "", 0},
        {R"([{"id":1},7])", "302 type must be object, but is number", "1,", 0},
        {R"([{"id":1},{"name":"x"}])", "map::at", "1,", 0},
        {R"([{"id":"1"}])", ApiTest::kNotNumber + "string", "", 0},
        {R"([{"id":18446744073709551615}])", ApiTest::kSignedRange, "", 0},
    };
    for (const GroupsCase& c : kCases) {
        // The groups sit between two plain members on purpose: id is read before them and must be
        // 3 in each row, while time_limit shows whether reading went on past them, 9 if it did and
        // 0 if it stopped.
        const std::string body = R"({"id":3,"groups":)" + c.groups + R"(,"time_limit":9})";
        SCOPED_TRACE(body);
        EU::Command cmd;
        EXPECT_EQ(Outcome(cmd, body), c.outcome);
        EXPECT_EQ(Ids(cmd), c.ids);
        EXPECT_EQ(cmd.id, 3);
        EXPECT_EQ(cmd.time_limit, c.time_limit);
    }
    // A second body adds to the first body's groups; group passwords are read, never written.
    EU::Command cmd;
    ASSERT_EQ(Outcome(cmd, R"({"groups":[{"id":1,"password":"gsecret"}]})"), "ok");
    ASSERT_EQ(Outcome(cmd, R"({"groups":[{"id":2}]})"), "ok");
    EXPECT_EQ(Ids(cmd), "1,2,");
    EXPECT_EQ(cmd.groups[0].password, "gsecret");
    EXPECT_EQ(cmd.Serialize().find("gsecret"), std::string::npos);
    // Reads the merged list into a new command, which shows that groups gathered from two bodies
    // are written as one array.
    EU::Command back;
    ASSERT_EQ(Outcome(back, cmd.Serialize()), "ok");
    EXPECT_EQ(Ids(back), "1,2,");
}

TEST(UserRecordsTest, MalformedBodyLogsOneLineWithoutTheBody) {
    // Login and password are complete and only the closing brace is missing, so the text being
    // refused really does hold a password that could leak into the log.
    const std::string body = R"({"login":"ann","password":"hunter2")";
    // A lambda without captures converts to a plain function pointer, so one field can hold the
    // Parse of five unrelated types. Each call works on a temporary command.
    struct Row {
        std::string name;
        bool (*parse)(std::string_view);
    };
    const Row kRows[] = {
        {"create_user", [](std::string_view b) { return CU::Command().Parse(b); }},
        {"edit_user", [](std::string_view b) { return EU::Command().Parse(b); }},
        {"delete_user", [](std::string_view b) { return DU::Command().Parse(b); }},
        {"redirect_user", [](std::string_view b) { return RDU::Command().Parse(b); }},
        {"register_user", [](std::string_view b) { return RGU::Command().Parse(b); }},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        // Created anew for each row, so the count of one line belongs to this command alone.
        mvtest::LogCapture log;
        EXPECT_FALSE(r.parse(body));
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        // The prefix has to stand at the very start of the line and carry this command's own name;
        // the byte offset that follows is left open.
        EXPECT_EQ(lines[0].rfind("api::" + r.name + " :: error parse json (byte: ", 0), 0u)
            << lines[0];
        EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << lines[0];
    }
}

TEST(UserRecordsTest, PasswordIsReadButNeverWritten) {
    CU::Command create;
    ASSERT_EQ(Outcome(create, R"({"login":"a","password":"hunter2"})"), "ok");
    EXPECT_EQ(create.password, "hunter2");
    EU::Command edit;
    ASSERT_EQ(Outcome(edit, R"({"login":"a","password":"hunter2"})"), "ok");
    EXPECT_EQ(edit.password, "hunter2");
    RGU::Command reg;
    ASSERT_EQ(Outcome(reg, R"({"login":"a","password":"hunter2","captcha":"c"})"), "ok");
    EXPECT_EQ(reg.password, "hunter2");
    // Searches for the value that was just read, after the fields above have shown that it did
    // arrive.
    for (const std::string& text : {create.Serialize(), edit.Serialize(), reg.Serialize()}) {
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    }
}

}  // namespace user_records_test
