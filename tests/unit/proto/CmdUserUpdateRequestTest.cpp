/*
 * Checks how user_update_request keeps a text that was not given apart from one given as empty. On
 * writing, a has_ flag puts an empty text into the frame, while a non-empty text goes out without
 * its flag. On reading, the presence of the key sets the flag. The action member is required, so a
 * frame that should read any other member has to carry it.
 */
#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "ProtoTestUtil.h"
#include "proto/CmdUserUpdateRequest.h"

namespace cmd_user_update_request_test {

using Proto::USER_UPDATE_REQUEST::Action;
using Proto::USER_UPDATE_REQUEST::Command;
using namespace CmdTest;

TEST(CmdUserUpdateRequestTest, Writer) {
    Command meta;
    meta.action = Action::ChangeMeta;
    meta.id = 42;
    meta.position = "Engineer";
    meta.has_phone = true;
    Command gender;
    gender.has_gender = true;
    // Avatar is the one empty text here and needs its flag to be written; the other optional texts
    // are non-empty and go out with their flags still false.
    Command all(Action::Register, -7, "N", "", "l", "p\"w");
    all.has_avatar = true;
    all.position = "P";
    all.phone = "1";
    all.email = "e";
    all.bio = "b";
    all.birth_date = "d";
    all.gender = "g";
    all.digital_footprint = "f";
    struct Case {
        const char* name;
        std::string got;
        std::string frame;
    };
    // Only action appears in the default frame. An id of 0 and an empty name, login or password
    // are left out, and no flag in these cases overrides that.
    const Case kCases[] = {
        {"default", Command().Serialize(), R"({"user_update_request":{"action":0}})"},
        {"example", meta.Serialize(),
         R"({"user_update_request":{"action":2,"id":42,"position":"Engineer","phone":""}})"},
        {"only a given empty gender", gender.Serialize(),
         R"({"user_update_request":{"action":0,"gender":""}})"},
        {"constructor avatar without flag",
         Command(Action::Register, 0, "", "av", "", "").Serialize(),
         R"({"user_update_request":{"action":1,"avatar":"av"}})"},
        {"constructor empty avatar", Command(Action::Register, 0, "", "", "", "").Serialize(),
         R"({"user_update_request":{"action":1}})"},
        {"every member", all.Serialize(),
         R"({"user_update_request":{"action":1,"id":-7,"name":"N","avatar":"","position":"P","phone":"1","email":"e","bio":"b","birth_date":"d","gender":"g","digital_footprint":"f","login":"l","password":"p\"w"}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.frame);
    }
}

TEST(CmdUserUpdateRequestTest, RoundTrip) {
    // The largest signed 64-bit id would change if it passed through a double, which holds whole
    // numbers exactly only up to 2^53.
    Command cmd(Action::ChangeMeta, 9223372036854775807, ProtoTest::NastyText(), "a", "l", "p");
    cmd.has_avatar = true;
    cmd.has_bio = true;  // empty bio, given
    cmd.email = "x@y";
    cmd.has_email = true;
    Command back;
    ASSERT_EQ(Outcome(back, cmd.Serialize()), "ok");
    EXPECT_EQ(back, cmd);
}

TEST(CmdUserUpdateRequestTest, Reader) {
    // One digit per flag in the order listed, so "00100000" means that phone alone was given. Name
    // has no digit, which is why an empty name reads as all zeros.
    const auto flags = [](const Command& c) {
        std::string f;
        for (bool b : {c.has_avatar, c.has_position, c.has_phone, c.has_email, c.has_bio,
                       c.has_birth_date, c.has_gender, c.has_digital_footprint})
            f += b ? '1' : '0';
        return f;
    };
    // A failed read keeps what it had stored: with phone "1" and a null bio, the phone flag is
    // already set when bio raises the error, and the bio flag stays clear.
    const ReadCase kCases[] = {
        {R"({"user_update_request":{"action":2}})", "ok", "00000000"},
        {R"({"user_update_request":{"action":2,"phone":""}})", "ok", "00100000"},
        {R"({"user_update_request":{"action":2,"avatar":"x","digital_footprint":""}})", "ok",
         "10000001"},
        {R"({"user_update_request":{"action":2,"name":""}})", "ok", "00000000"},
        {R"({"user_update_request":{"id":5}})", "403 key 'action' not found", "00000000"},
        {R"({"user_update_request":[]})", "304 cannot use at() with array", "00000000"},
        {R"({"user_update_request":"x"})", "304 cannot use at() with string", "00000000"},
        {R"({"user_update_request":{"action":2,"phone":"1","bio":null}})",
         "302 type must be string, but is null", "00100000"},
        {R"({"user_update_request":{"action":2,"id":true}})", kNotNumber + "boolean", "00000000"},
        {R"({"x":{"action":2}})", "map::at", "00000000"},
        {R"({"user_update_request":{"action":2})", "false", "00000000"},
    };
    CheckReads<Command>(kCases, flags);
}

TEST(CmdUserUpdateRequestTest, Conversions) {
    const std::string name(Proto::USER_UPDATE_REQUEST::NAME);
    CheckConversions<Command>(name, "action", kI32, [](const Command& c) { return Num(c.action); });
    // Without the leading action each row would end in "403 key 'action' not found" before id
    // could be judged. The row for 7.9 therefore reads {"action":1,"id":7.9} as its body.
    CheckConversions<Command>(
        name, "id", kI64, [](const Command& c) { return Num(c.id); }, R"("action":1,)");
}

}  // namespace
