/*
 * Checks how a Group turns into JSON text and back. One direction compares Serialize output with
 * exact strings; the other feeds JSON to ParseOutcome, compares the outcome text and then
 * serializes the record again to show what was stored. The two meet in the round trip at the end.
 * The password is tested apart, because Serialize leaves it out while SerializeRequestTo writes
 * it.
 */
#include <gtest/gtest.h>

#include "ProtoTestUtil.h"
#include "proto/Group.h"

namespace group_test {

using Proto::Group;
using ProtoTest::ParseOutcome;
using ProtoTest::Reserialize;

// The expected texts begin after the library's bracketed exception prefix, and a case appends the
// JSON type that was found, as in kNum + "null".
const std::string kNum = "type must be number, but is ";
const std::string kStr = "type must be string, but is ";

// Unset values leave no key: -1 for parent_id, owner_id and level, 0 for grants, empty for the
// texts. The id is written even when it is 0.
TEST(GroupTest, Writing) {
    struct Case {
        const char* name;
        Group group;
        std::string expected;
    };
    Group negatives;
    negatives.parent_id = 0;
    negatives.level = -2;
    negatives.owner_id = -5;
    // The largest 32-bit unsigned value; a writer that went through a signed 32-bit type would
    // print -1.
    negatives.grants = 4294967295u;
    Group escaped;
    escaped.tag = "a\"b\\c";
    const Case kCases[] = {
        {"default", Group(), R"({"id":0})"},
        {"deleted", Group(7, true), R"({"id":7,"deleted":1})"},
        {"id only", Group(7), R"({"id":7})"},
        {"sample", Group(12, 3, "support", "Support", -1, "", 5, 1, false),
         R"({"id":12,"parent_id":3,"tag":"support","name":"Support","grants":5,"level":1})"},
        {"zero and negative values", negatives,
         R"({"id":0,"parent_id":0,"owner_id":-5,"grants":4294967295,"level":-2})"},
        {"level 0 is written", Group(1, -1, "", "", -1, "", 0, 0, false), R"({"id":1,"level":0})"},
        {"escaped tag", escaped, R"({"id":0,"tag":"a\"b\\c"})"},
        {"every field, password left out", Group(9, 8, "t", "n", 4, "secret", 3, 2, true),
         R"({"id":9,"parent_id":8,"tag":"t","name":"n","owner_id":4,"grants":3,"level":2,"deleted":1})"},
        {"join request, password left out", Group("sales", "pw"), R"({"id":0,"tag":"sales"})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.group.Serialize(), c.expected);
    }
}

TEST(GroupTest, PasswordOnlyInTheRequestForm) {
    const Group g(9, 8, "t", "n", 4, "p\"w", 3, 2, false);
    std::string request;
    g.SerializeRequestTo(request);
    EXPECT_EQ(
        request,
        R"({"id":9,"parent_id":8,"tag":"t","name":"n","owner_id":4,"password":"p\"w","grants":3,"level":2})");
    Group back;
    ASSERT_EQ(ParseOutcome(back, request), "ok");
    EXPECT_EQ(back, g);  // a client's password is still read
    EXPECT_EQ(g.Serialize().find("password"), std::string::npos);
}

TEST(GroupTest, Reading) {
    struct Case {
        const char* json;
        std::string outcome;
        std::string rewritten;  // Serialize after a successful Parse
    };
    // The ids refuse true, while level and deleted take it as 1. The deleted flag keeps the low 8
    // bits, so 256 (0x100) reads as false and 2 as true, and grants wraps -1 to 4294967295.
    const Case kCases[] = {
        {R"({})", "map::at", ""},
        {R"({"id":null})", kNum + "null", ""},
        {R"({"id":true})", kNum + "boolean", ""},
        {R"({"id":"12"})", kNum + "string", ""},
        {R"({"id":12.7})", "ok", R"({"id":12})"},
        {R"({"id":1,"level":true})", "ok", R"({"id":1,"level":1})"},
        {R"({"id":1,"deleted":true})", "ok", R"({"id":1,"deleted":1})"},
        {R"({"id":1,"deleted":2})", "ok", R"({"id":1,"deleted":1})"},
        {R"({"id":1,"deleted":0})", "ok", R"({"id":1})"},
        {R"({"id":1,"deleted":false})", "ok", R"({"id":1})"},
        {R"({"id":1,"deleted":256})", "ok", R"({"id":1})"},
        {R"({"id":1,"grants":-1})", "ok", R"({"id":1,"grants":4294967295})"},
        {R"({"id":1,"tag":5})", kStr + "number", ""},
        {R"({"id":1,"name":null})", kStr + "null", ""},
        {R"({"id":1,"password":[]})", kStr + "array", ""},
        {R"({"id":1,"parent_id":true})", kNum + "boolean", ""},
        {R"({"id":1,"owner_id":{}})", kNum + "object", ""},
        {R"({"id":1,"unknown":[1,2],"Name":"x"})", "ok", R"({"id":1})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.json);
        Group g;
        EXPECT_EQ(ParseOutcome(g, c.json), c.outcome);
        if (c.outcome == "ok") {
            EXPECT_EQ(g.Serialize(), c.rewritten);
        }
    }
}

TEST(GroupTest, ReadingKeepsWhatIsAbsentAndWhatWasReadBeforeAnError) {
    Group g;
    g.name = "kept";
    ASSERT_EQ(ParseOutcome(g, R"({"id":3})"), "ok");
    EXPECT_EQ(g.name, "kept");

    // The missing id fails the read before tag is stored, although tag is present and valid.
    Group empty;
    empty.name = "x";
    EXPECT_EQ(ParseOutcome(empty, R"({"tag":"t"})"), "map::at");
    EXPECT_EQ(empty, [] {
        Group e;
        e.name = "x";
        return e;
    }());  // nothing assigned

    // tag is kept although name fails, so tag must be read before name. After an error a record
    // may be half filled.
    Group partial;
    EXPECT_EQ(ParseOutcome(partial, R"({"id":4,"tag":"t","name":1})"), kStr + "number");
    EXPECT_EQ(partial.id, 4);
    EXPECT_EQ(partial.tag, "t");
}

TEST(GroupTest, FullRecordRoundTrips) {
    // The password is empty because Serialize would drop it, and the negative numbers avoid -1,
    // which would be left out as unset.
    const Group g(-9, 0, ProtoTest::NastyText(), "n/\"", -2, "", 4294967295u, -7, true);
    const std::string text = g.Serialize();
    EXPECT_EQ(Reserialize<Group>(text), text);
    Group back;
    ASSERT_EQ(ParseOutcome(back, text), "ok");
    EXPECT_EQ(back, g);
}

}  // namespace
