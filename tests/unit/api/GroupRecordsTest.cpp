/*
 * Pins the JSON form of the create, edit and delete group commands in both directions. Serialize
 * is compared with exact text, so member order and escaping count as much as values. Parse is
 * driven through Outcome, which turns a read into one string: "ok", "false" for malformed JSON, or
 * the message of a type error. Most tests walk a table of rows, and each row or body gets its own
 * command, because a read leaves absent members as they were.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ApiTestUtil.h"
#include "api/GroupRecords.h"
#include "support/LogCapture.h"

namespace group_records_test {

namespace CG = API::CREATE_GROUP;
namespace EG = API::EDIT_GROUP;
namespace DG = API::DELETE_GROUP;
using ApiTest::Outcome;

// Text holding every byte the writer must escape.
const std::string kNasty = "q\"b\\s/n\nt\tc\x01";
const std::string kNastyJson = R"("q\"b\\s\/n\nt\tc\u0001")";

// Holds finished text rather than a command, so rows for three different command types fit in one
// table.
struct WriteCase {
    std::string name;
    std::string written;
    std::string expected;
};

TEST(GroupRecordsTest, Writer) {
    // The default rows pin what a fresh record holds: create starts parent_id at 0, edit starts id
    // and parent_id at -1. The flag is written as 0 or 1, not false or true. The full rows pass
    // "secret" as the password, and the expected text has no trace of it.
    const WriteCase kCases[] = {
        {"default create", CG::Command().Serialize(),
         R"({"parent_id":0,"name":"","tag":"","limited":0,"guid":"","owner_id":0})"},
        {"default edit", EG::Command().Serialize(),
         R"({"id":-1,"parent_id":-1,"name":"","tag":"","limited":0,"guid":"","owner_id":0})"},
        {"default delete", DG::Command().Serialize(), R"({"id":-1})"},
        {"delete 42", DG::Command(42).Serialize(), R"({"id":42})"},
        {"delete -5", DG::Command(-5).Serialize(), R"({"id":-5})"},
        {"full create", CG::Command(7, "Sales", "sales", "secret", true, "g-1", 9).Serialize(),
         R"({"parent_id":7,"name":"Sales","tag":"sales","limited":1,"guid":"g-1","owner_id":9})"},
        {"full edit", EG::Command(3, -1, "S", "s", "secret", false, "", -9).Serialize(),
         R"({"id":3,"parent_id":-1,"name":"S","tag":"s","limited":0,"guid":"","owner_id":-9})"},
        {"escaped name", CG::Command(0, kNasty, "", "", false, "", 0).Serialize(),
         R"({"parent_id":0,"name":)" + kNastyJson +
             R"(,"tag":"","limited":0,"guid":"","owner_id":0})"},
    };
    for (const WriteCase& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.written, c.expected);
    }
}

// Every text a record writes reads back into a default record that writes it again unchanged.
template <typename Cmd>
void CheckRoundTrip(const std::string& text) {
    SCOPED_TRACE(text);
    Cmd cmd;
    // In a void helper a failed ASSERT returns from the helper only, so the caller still goes on
    // to its next text.
    ASSERT_EQ(Outcome(cmd, text), "ok");
    // The text must already be in the writer's form, with its member order, its escapes and no
    // blanks, or the comparison fails even when the values were read correctly.
    EXPECT_EQ(cmd.Serialize(), text);
}

TEST(GroupRecordsTest, RoundTrips) {
    // The last row uses both ends of the signed 64-bit range, 9223372036854775807 and
    // -9223372036854775808, which a narrower integer or a double could not carry through
    // unchanged.
    const std::string kCreate[] = {
        R"({"parent_id":0,"name":"","tag":"","limited":0,"guid":"","owner_id":0})",
        R"({"parent_id":-7,"name":"Sales","tag":"sales","limited":1,"guid":"g","owner_id":-9})",
        R"({"parent_id":9223372036854775807,"name":)" + kNastyJson +
            R"(,"tag":"","limited":0,"guid":"","owner_id":-9223372036854775808})",
    };
    for (const std::string& t : kCreate) CheckRoundTrip<CG::Command>(t);
    const std::string kEdit[] = {
        R"({"id":-1,"parent_id":-1,"name":"","tag":"","limited":0,"guid":"","owner_id":0})",
        R"({"id":5,"parent_id":-3,"name":"n","tag":"t","limited":1,"guid":"g","owner_id":4})",
    };
    for (const std::string& t : kEdit) CheckRoundTrip<EG::Command>(t);
    for (const char* t : {R"({"id":-1})", R"({"id":42})", R"({"id":-5})"}) {
        CheckRoundTrip<DG::Command>(t);
    }
    // The fifth argument, the password, stays empty here: Serialize leaves it out, so a value
    // given to it could not come back in the second record.
    const EG::Command edit(-2, -3, kNasty, "t", "", true, "g", -4);
    EG::Command back;
    ASSERT_EQ(Outcome(back, edit.Serialize()), "ok");
    EXPECT_EQ(back, edit);
}

TEST(GroupRecordsTest, Conversions) {
    using namespace ApiTest;
    // Each call pairs a member's key with the field it fills. The text given to the row builder is
    // that field's value in a default record, hence "0" for create's parent_id but "-1" for
    // edit's.
    CheckConversions(CG::PARENT_ID, &CG::Command::parent_id, SignedRows("0"));
    CheckConversions(CG::OWNER_ID, &CG::Command::owner_id, SignedRows("0"));
    CheckConversions(CG::NAME, &CG::Command::name, TextRows(""));
    CheckConversions(CG::TAG, &CG::Command::tag, TextRows(""));
    CheckConversions(CG::PASSWORD, &CG::Command::password, TextRows(""));
    CheckConversions(CG::GUID, &CG::Command::guid, TextRows(""));
    CheckConversions(CG::LIMITED, &CG::Command::limited, FlagRows("0"));
    CheckConversions(EG::ID, &EG::Command::id, SignedRows("-1"));
    CheckConversions(EG::PARENT_ID, &EG::Command::parent_id, SignedRows("-1"));
    CheckConversions(EG::LIMITED, &EG::Command::limited, FlagRows("0"));
    CheckConversions(DG::ID, &DG::Command::id, SignedRows("-1"));
}

// The outcome and the record are checked together because a failed read may already have changed
// some members.
struct ReadCase {
    std::string body;
    std::string outcome;
    std::string after;  // the record written after Parse
};

TEST(GroupRecordsTest, Reader) {
    const std::string kDefault =
        R"({"parent_id":0,"name":"","tag":"","limited":0,"guid":"","owner_id":0})";
    // A top-level array, number, null or string is well-formed JSON without members, so reading it
    // succeeds and changes nothing. Keys match by exact case: "Name" and "NAME" are passed over
    // like the unknown "other".
    const ReadCase kCases[] = {
        {"{}", "ok", kDefault},
        {"[]", "ok", kDefault},
        {"5", "ok", kDefault},
        {"null", "ok", kDefault},
        {R"("x")", "ok", kDefault},
        {R"({"Name":"x","NAME":"y","other":[1]})", "ok", kDefault},
        {" {\"tag\":\"t\"}\n ", "ok",
         R"({"parent_id":0,"name":"","tag":"t","limited":0,"guid":"","owner_id":0})"},
        // Members before the wrongly typed one keep their new values, later ones their old.
        {R"({"parent_id":5,"name":null,"tag":"t","owner_id":3})", ApiTest::kNotString + "null",
         R"({"parent_id":5,"name":"","tag":"","limited":0,"guid":"","owner_id":0})"},
        // Read in member order, not body order.
        {R"({"owner_id":"x","parent_id":6})", ApiTest::kNotNumber + "string",
         R"({"parent_id":6,"name":"","tag":"","limited":0,"guid":"","owner_id":0})"},
    };
    for (const ReadCase& c : kCases) {
        SCOPED_TRACE(c.body);
        CG::Command cmd;
        EXPECT_EQ(Outcome(cmd, c.body), c.outcome);
        // Checked after failed reads as well. In the last row owner_id comes first in the body and
        // is wrongly typed, yet parent_id has already become 6.
        EXPECT_EQ(cmd.Serialize(), c.after);
    }
    EG::Command edit;
    ASSERT_EQ(Outcome(edit, "{}"), "ok");
    EXPECT_EQ(edit.id, -1);
    EXPECT_EQ(edit.parent_id, -1);
}

TEST(GroupRecordsTest, MalformedBodyLogsOneLineWithoutTheBody) {
    // Six of these break the JSON grammar: no text, text after the value, two comments, a missing
    // brace and a trailing comma. The last is balanced, 100 arrays deep, and must be refused all
    // the same.
    const std::string kBodies[] = {
        "",
        "{} x",
        R"({"name":"a"} /* c */)",
        R"({/* c */"name":"a"})",
        R"({"tag":"t","password":"hunter2")",
        R"({"password":"hunter2",})",
        std::string(100, '[') + std::string(100, ']'),
    };
    for (const std::string& body : kBodies) {
        SCOPED_TRACE(body);
        mvtest::LogCapture log;
        // Starts from values other than the defaults, so the comparison below would show a reset
        // as well as a partial read. The body that lacks its closing brace has a complete
        // "tag":"t", and tag must still be empty afterwards.
        CG::Command cmd(1, "keep", "", "", true, "", 2);
        EXPECT_EQ(Outcome(cmd, body), "false");
        EXPECT_EQ(cmd, CG::Command(1, "keep", "", "", true, "", 2));
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so a result of 0 means
        // that the line begins with this prefix. The byte offset after it differs by body and is
        // not compared.
        EXPECT_EQ(lines[0].rfind("api::create_group :: error parse json (byte: ", 0), 0u)
            << lines[0];
        EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << lines[0];
    }
    const std::pair<std::string, std::string> kNames[] = {{"edit_group", "x"},
                                                          {"delete_group", "x"}};
    // The name picks the command type and also forms the expected log prefix, so each type must
    // log under its own name.
    for (const auto& [name, body] : kNames) {
        mvtest::LogCapture log;
        if (name == "edit_group") {
            EG::Command cmd;
            EXPECT_FALSE(cmd.Parse(body));
        } else {
            DG::Command cmd;
            EXPECT_FALSE(cmd.Parse(body));
        }
        EXPECT_EQ(log.Count("api::" + name + " :: error parse json (byte: "), 1u) << log.Text();
    }
}

TEST(GroupRecordsTest, PasswordIsReadButNeverWritten) {
    CG::Command create;
    ASSERT_EQ(Outcome(create, R"({"name":"n","password":"hunter2"})"), "ok");
    EXPECT_EQ(create.password, "hunter2");
    EXPECT_EQ(create.Serialize().find("hunter2"), std::string::npos);
    // Looks for the key as well as the value, so an empty password member in the output would fail
    // too.
    EXPECT_EQ(create.Serialize().find("password"), std::string::npos);
    EG::Command edit;
    ASSERT_EQ(Outcome(edit, R"({"id":1,"password":"hunter2"})"), "ok");
    EXPECT_EQ(edit.password, "hunter2");
    EXPECT_EQ(edit.Serialize().find("password"), std::string::npos);
}

}  // namespace group_records_test
