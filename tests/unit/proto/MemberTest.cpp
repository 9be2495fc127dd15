/*
 * Checks how a Member, with the groups nested in it, is written to JSON and read back. Serialize
 * output is compared with exact strings; reading runs ParseOutcome on a default Member and, when
 * that gives "ok", serializes it again, so the expected text shows what was stored. FullMember
 * builds one densely filled record that the writing table and the round trip share.
 */
#include <gtest/gtest.h>

#include "ProtoTestUtil.h"
#include "proto/Member.h"

namespace member_test {

using Proto::Group;
using Proto::Member;
using Proto::MemberState;
using Proto::MemberType;
using ProtoTest::ParseOutcome;
using ProtoTest::Reserialize;

const std::string kNum = "type must be number, but is ";
const std::string kStr = "type must be string, but is ";
// Expected when an entry of groups is not an object; a case appends the JSON type that was found.
const std::string kObj = "type must be object, but is ";

// The first group carries a password, so the "every field" case also shows that Serialize leaves
// it out of nested groups. A new field belongs here and in that case's expected text.
Member FullMember() {
    Member m(42, MemberType::User, MemberState::InConference, "anna", "Anna K.", "1042",
             {Group(1, 2, "t", "n", 3, "secret", 4, 5, false), Group(6, true)}, "icon",
             "avatar-bytes", 2048, 3, true, true, true, 1040, true);
    m.last_seen = 1767603600;
    m.position = "lead";
    m.phone = "+1 555";
    m.email = "a@example.org";
    // The bio mixes quotes, slashes, control bytes and multi-byte UTF-8. Writing spells out the
    // result: bytes below 0x20 are escaped, while 0x7F and the UTF-8 bytes pass unchanged.
    m.bio = ProtoTest::NastyText();
    m.birth_date = "1990-01-01";
    m.gender = "f";
    m.digital_footprint = "fp";
    m.avatar_hash = std::string(64, 'a');
    return m;
}

TEST(MemberTest, Writing) {
    struct Case {
        const char* name;
        Member member;
        std::string expected;
    };
    Member typeless;
    // Undefined is written as no key at all, while a default Member has type 1 and does write it.
    typeless.type = MemberType::Undefined;
    Member seen(9, MemberState::Offline);
    seen.last_seen = 100;
    Member seenNegative(9);
    // A negative last_seen counts as unset: 100 is written and -5 is not.
    seenNegative.last_seen = -5;
    Member emptyAvatarSet(5);
    // avatar_set separates an avatar that was set to empty from no avatar. With the flag the key
    // is written with an empty text; without it, as in the default member, there is no key.
    emptyAvatarSet.avatar_set = true;
    emptyAvatarSet.icon = "i";
    emptyAvatarSet.avatar_hash = "h";
    Member quoted(1);
    quoted.login = "a\"b";
    // Keys come in a fixed order. In the Member itself a zero grants, a false flag, an empty login
    // or an empty groups list leaves no key, but the id is written even at 0.
    const Case kCases[] = {
        {"default", Member(), R"({"id":0,"type":1})"},
        {"type 0", typeless, R"({"id":0})"},
        {"id", Member(7), R"({"id":7,"type":1})"},
        {"id and name", Member(7, "Anna"), R"({"id":7,"type":1,"name":"Anna"})"},
        {"deleted", Member(7, true), R"({"id":7,"type":1,"deleted":1})"},
        {"left a conference", Member(7, MemberState::Online), R"({"id":7,"type":1,"state":2})"},
        {"state and last_seen", seen, R"({"id":9,"type":1,"state":1,"last_seen":100})"},
        {"negative last_seen", seenNegative, R"({"id":9,"type":1})"},
        {"contact entry", Member(42, MemberState::Online, "anna", "Anna K.", "1042", {}),
         R"({"id":42,"type":1,"state":2,"login":"anna","name":"Anna K.","number":"1042"})"},
        {"contact with grants", Member(42, MemberState::Offline, "a", "", "", {}, 7),
         R"({"id":42,"type":1,"state":1,"login":"a","grants":7})"},
        {"conference member",
         Member(42, MemberType::User, MemberState::InConference, "anna", "Anna K.", "", {}, "", "",
                2048, 3, true, true, false, 1040, false),
         R"({"id":42,"type":1,"state":3,"login":"anna","name":"Anna K.","max_input_bitrate":2048,"order":3,"has_camera":1,"has_microphone":1,"grants":1040})"},
        {"empty avatar that was set", emptyAvatarSet,
         R"({"id":5,"type":1,"icon":"i","avatar":"","avatar_hash":"h"})"},
        {"groups without passwords",
         Member(3, MemberState::Undefined, "", "", "",
                {Group(1), Group(2, 0, "", "", -1, "pw", 0, -1, false)}),
         R"({"id":3,"type":1,"groups":[{"id":1},{"id":2,"parent_id":0}]})"},
        {"escaped login", quoted, R"({"id":1,"type":1,"login":"a\"b"})"},
        {"every field", FullMember(),
         R"({"id":42,"type":1,"state":3,"last_seen":1767603600,"login":"anna","name":"Anna K.","number":"1042","position":"lead","phone":"+1 555","email":"a@example.org","bio":")" +
             std::string(
                 "q\\\"b\\\\s\\/e <\\/script> \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 "
                 "\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f"
                 "\\r\\u000e\\u000f\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016"
                 "\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c\\u001d\\u001e\\u001f\x7F") +
             R"(","birth_date":"1990-01-01","gender":"f","digital_footprint":"fp","groups":[{"id":1,"parent_id":2,"tag":"t","name":"n","owner_id":3,"grants":4,"level":5},{"id":6,"deleted":1}],"icon":"icon","avatar":"avatar-bytes","avatar_hash":")" +
             std::string(64, 'a') +
             R"(","max_input_bitrate":2048,"order":3,"has_camera":1,"has_microphone":1,"has_demonstration":1,"grants":1040,"deleted":1})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.member.Serialize(), c.expected);
    }
}

TEST(MemberTest, Reading) {
    struct Case {
        const char* json;
        std::string outcome;
        std::string rewritten;
    };
    // Flags and 32-bit numbers keep the low bits, so has_camera 256 reads as false through 8 bits
    // and type 4294967295 becomes -1. state takes true as 1, while last_seen refuses it. groups
    // may be null, an array or an object; an object's values are taken in key order, so b with id
    // 2 and a with id 1 give ids 1, 2. An empty avatar is remembered as set and written back.
    const Case kCases[] = {
        {R"({"id":5,"avatar":""})", "ok", R"({"id":5,"type":1,"avatar":""})"},
        {R"({"name":"x"})", "map::at", ""},
        {R"({"id":"5"})", kNum + "string", ""},
        {R"({"id":5,"name":5})", kStr + "number", ""},
        {R"({"id":5,"has_camera":true})", "ok", R"({"id":5,"type":1,"has_camera":1})"},
        {R"({"id":5,"has_camera":1})", "ok", R"({"id":5,"type":1,"has_camera":1})"},
        {R"({"id":5,"has_camera":1.5})", "ok", R"({"id":5,"type":1,"has_camera":1})"},
        {R"({"id":5,"has_camera":0})", "ok", R"({"id":5,"type":1})"},
        {R"({"id":5,"has_camera":false})", "ok", R"({"id":5,"type":1})"},
        {R"({"id":5,"has_camera":0.9})", "ok", R"({"id":5,"type":1})"},
        {R"({"id":5,"has_camera":256})", "ok", R"({"id":5,"type":1})"},
        {R"({"id":5,"has_camera":"1"})", kNum + "string", ""},
        {R"({"id":5,"grants":-1})", "ok", R"({"id":5,"type":1,"grants":4294967295})"},
        {R"({"id":5,"state":true})", "ok", R"({"id":5,"type":1,"state":1})"},
        {R"({"id":5,"type":0})", "ok", R"({"id":5})"},
        {R"({"id":5,"type":4294967295})", "ok", R"({"id":5,"type":-1})"},
        {R"({"id":5,"last_seen":-3})", "ok", R"({"id":5,"type":1})"},
        {R"({"id":5,"last_seen":true})", kNum + "boolean", ""},
        {R"({"id":5,"groups":null})", "ok", R"({"id":5,"type":1})"},
        {R"({"id":5,"groups":[]})", "ok", R"({"id":5,"type":1})"},
        {R"({"id":5,"groups":{}})", "ok", R"({"id":5,"type":1})"},
        {R"({"id":5,"groups":[5]})", kObj + "number", ""},
        {R"({"id":5,"groups":5})", kObj + "number", ""},
        {R"({"id":5,"groups":"g"})", kObj + "string", ""},
        {R"({"id":5,"groups":[{"tag":"x"}]})", "map::at", ""},
        {R"({"id":5,"groups":[{"id":1,"tag":5}]})", kStr + "number", ""},
        {R"({"id":5,"groups":{"b":{"id":2},"a":{"id":1}}})", "ok",
         R"({"id":5,"type":1,"groups":[{"id":1},{"id":2}]})"},
        {R"({"id":5,"groups":[{"id":1,"password":"pw"}]})", "ok",
         R"({"id":5,"type":1,"groups":[{"id":1}]})"},
    };
    // Each case needs a new Member, since Parse leaves absent keys alone and appends to groups.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.json);
        Member m;
        EXPECT_EQ(ParseOutcome(m, c.json), c.outcome);
        if (c.outcome == "ok") {
            EXPECT_EQ(m.Serialize(), c.rewritten);
        }
    }
}

TEST(MemberTest, ReadingDetails) {
    Member m;
    EXPECT_EQ(ParseOutcome(m, R"({"id":8,"login":"l","name":5})"), kStr + "number");
    EXPECT_EQ(m.id, 8);  // keys before the failing one are set
    EXPECT_EQ(m.login, "l");

    // Reading into a used record makes its group list grow, so a caller that wants only the groups
    // received must start with an empty list.
    Member withGroups;
    withGroups.groups = {Group(1)};
    ASSERT_EQ(ParseOutcome(withGroups, R"({"id":1,"groups":[{"id":2}]})"), "ok");
    ASSERT_EQ(withGroups.groups.size(), 2u);  // appended, not replaced
    EXPECT_EQ(withGroups.groups[1].id, 2);

    // A nested group keeps a password that arrives, although Serialize does not write it out
    // again.
    Member pw;
    ASSERT_EQ(ParseOutcome(pw, R"({"id":1,"groups":[{"id":1,"password":"pw"}]})"), "ok");
    EXPECT_EQ(pw.groups[0].password, "pw");
}

TEST(MemberTest, FullRecordRoundTrips) {
    Member m = FullMember();
    for (Group& g : m.groups) g.password.clear();  // never written, so not read back
    const std::string text = m.Serialize();
    // Comparing texts cannot reveal a field that Serialize leaves out, so the record read back is
    // compared with the original as well.
    EXPECT_EQ(Reserialize<Member>(text), text);
    Member back;
    ASSERT_EQ(ParseOutcome(back, text), "ok");
    EXPECT_EQ(back, m);
}

}  // namespace
