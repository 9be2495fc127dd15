/*
 * Checks the connect_request command: which fields are written, how each is read and converted,
 * and what a read leaves alone. The avatar hashes get tests of their own, because bad entries
 * there are skipped one by one while a bad value in another field ends the read with an error. The
 * last test captures the error log and makes sure that neither the log nor an exception repeats a
 * password or token from the frame.
 */
#include "proto/CmdConnectRequest.h"

#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "ProtoTestUtil.h"

namespace cmd_connect_request_test {

using Proto::CONNECT_REQUEST::ChannelType;
using Proto::CONNECT_REQUEST::ClientType;
using Proto::CONNECT_REQUEST::Command;
using namespace CmdTest;

// 64 characters is the one length accepted for a hash; the tests below also try 63 and 65.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

TEST(CmdConnectRequestTest, Writer) {
    Command loginOnly;
    loginOnly.login = "anna";
    Command media(ClientType{0}, ChannelType::Media, 0, "", "", "", "tok", "");
    Command blob;
    blob.channel_type = ChannelType::Blob;
    Command full(ClientType{1}, ChannelType::Control, 700, "Linux", "anna", "", "", "");
    Command hashes;
    hashes.avatar_hashes = {{7, "h\"7"}};
    Command negative(ClientType{-3}, ChannelType{-1}, 4294967295u, "", "", "p/w", "", "ci");
    struct Case {
        const char* name;
        // The reference binds to the locals above, and for the "default" entry to a temporary.
        // That temporary lives as long as kCases because brace initialization of an aggregate
        // extends its life. If Case were given a constructor, the reference would dangle.
        const Command& cmd;
        std::string frame;
    };
    // Fields that are zero or empty are left out, so a default command gives an empty object. Only
    // zero counts as unset: -3 and -1 are written. Map keys become JSON strings, so hash 7 is
    // written under "7".
    const Case kCases[] = {
        {"default", Command(), R"({"connect_request":{}})"},
        {"login only", loginOnly, R"({"connect_request":{"login":"anna"}})"},
        {"media channel", media, R"({"connect_request":{"channel_type":1,"access_token":"tok"}})"},
        {"client type 0, channel 2", blob, R"({"connect_request":{"channel_type":2}})"},
        {"example", full,
         R"({"connect_request":{"client_type":1,"client_version":700,"system":"Linux","login":"anna"}})"},
        {"hashes escaped", hashes, R"({"connect_request":{"avatar_hashes":{"7":"h\"7"}}})"},
        {"signs and escapes", negative,
         R"({"connect_request":{"client_type":-3,"channel_type":-1,"client_version":4294967295,"password":"p\/w","control_instance_id":"ci"}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cmd.Serialize(), c.frame);
    }
}

TEST(CmdConnectRequestTest, RoundTrip) {
    Command cmd(ClientType{4}, ChannelType::Blob, 612, ProtoTest::NastyText(), "l\"ogin", "pa\\ss",
                "a.b.c", "inst-1");
    // 9223372036854775807 is the largest signed 64-bit number, so the round trip also covers the
    // upper end of the ids used as map keys.
    cmd.avatar_hashes = {{5, kHashA}, {9223372036854775807, kHashB}};
    Command back;
    ASSERT_EQ(Outcome(back, cmd.Serialize()), "ok");
    EXPECT_EQ(back, cmd);
}

TEST(CmdConnectRequestTest, Reader) {
    // Joins five fields with slashes when the read succeeds and returns the error otherwise. For
    // example, "0/1/1//" means client type 0, channel type 1, version 1, and an empty login and
    // password.
    const auto read = [](std::string_view frame) {
        Command cmd;
        const std::string outcome = Outcome(cmd, frame);
        return outcome == "ok" ? Num(cmd.client_type) + "/" + Num(cmd.channel_type) + "/" +
                                     Num(cmd.client_version) + "/" + cmd.login + "/" + cmd.password
                               : outcome;
    };
    struct Case {
        const char* frame;
        std::string outcome;
    };
    // Numbers are converted leniently, 1.7 to 1 and true to 1, but text is never taken for a
    // number, nor null for text. An array or null as payload is accepted and leaves the defaults,
    // while a top level that is no object is an error. Key names are case-sensitive.
    const Case kCases[] = {
        {R"({"connect_request":{"login":"anna","password":"pw","extra":1},"other":2})",
         "0/0/0/anna/pw"},
        {R"({"connect_request":{"channel_type":1.7,"client_version":true}})", "0/1/1//"},
        {R"({"connect_request":{"channel_type":"1"}})", kNotNumber + "string"},
        {R"({"connect_request":{"login":5}})", "302 type must be string, but is number"},
        {R"({"connect_request":{"password":null}})", "302 type must be string, but is null"},
        {R"({"connect_request":[]})", "0/0/0//"},
        {R"({"connect_request":null})", "0/0/0//"},
        {R"({"CONNECT_REQUEST":{"login":"x"}})", "map::at"},
        {R"([1,2])", "302 type must be object, but is array"},
        {R"("connect_request")", "302 type must be object, but is string"},
        {R"({"connect_request":)", "false"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(read(c.frame), c.outcome);
    }
}

TEST(CmdConnectRequestTest, Conversions) {
    const std::string name(Proto::CONNECT_REQUEST::NAME);
    // The getter tells the shared check which field to look at after the read. The table has to
    // match the field's type: the two enums are signed, while client_version is unsigned.
    CheckConversions<Command>(name, "client_type", kI32,
                              [](const Command& c) { return Num(c.client_type); });
    CheckConversions<Command>(name, "channel_type", kI32,
                              [](const Command& c) { return Num(c.channel_type); });
    CheckConversions<Command>(name, "client_version", kU32,
                              [](const Command& c) { return Num(c.client_version); });
}

TEST(CmdConnectRequestTest, ParseKeepsFieldsWhoseKeysAreAbsent) {
    Command cmd(ClientType{2}, ChannelType::Media, 9, "sys", "old", "pw", "tok", "inst");
    cmd.avatar_hashes = {{3, kHashA}};
    // Hashes are merged into the existing map: entry 3 stays and entry 4 is added, just as an
    // absent key keeps its old field. The last literal closes the hash string and then the three
    // open objects.
    ASSERT_EQ(Outcome(cmd, R"({"connect_request":{"login":"new","avatar_hashes":{"4":")" + kHashB +
                               "\"}}}"),
              "ok");
    Command expected(ClientType{2}, ChannelType::Media, 9, "sys", "new", "pw", "tok", "inst");
    expected.avatar_hashes = {{3, kHashA}, {4, kHashB}};
    EXPECT_EQ(cmd, expected);
}

TEST(CmdConnectRequestTest, AvatarHashesAreCheckedEntryByEntry) {
    const std::string h63(63, 'c');
    struct Case {
        const char* name;
        std::string hashes;  // the value of "avatar_hashes"
        Proto::AvatarHashes expected;
    };
    // A key counts by its leading number, so "12x", " 12" and "+13" give 12, 13 and so on, while
    // "x1", "", 0, -3 and a number beyond 64 bits are dropped. A value must be a string of 64
    // characters, but its characters are not checked. If two keys give the same number, the first
    // in byte order wins: "05" sorts before "5", so id 5 gets kHashA.
    const Case kCases[] = {
        {"mixed",
         R"({"7":")" + kHashA + R"(","0":")" + kHashA + R"(","-3":")" + kHashA + R"(","x1":")" +
             kHashA + R"(","12x":")" + kHashB + R"(","8":")" + h63 + R"(","9":5})",
         {{7, kHashA}, {12, kHashB}}},
        {"first in byte order wins",
         R"({"5":")" + kHashB + R"(","05":")" + kHashA + R"("})",
         {{5, kHashA}}},
        {"blanks and sign",
         R"({" 12":")" + kHashA + R"(","+13":")" + kHashB + R"("})",
         {{12, kHashA}, {13, kHashB}}},
        {"out of range and empty",
         R"({"99999999999999999999":")" + kHashA + R"(","":")" + kHashA +
             R"(","9223372036854775807":")" + kHashB + R"("})",
         {{9223372036854775807, kHashB}}},
        {"not hexadecimal is kept",
         R"({"3":")" + std::string(64, '~') + R"("})",
         {{3, std::string(64, '~')}}},
        {"65 characters", R"({"3":")" + kHashA + R"(a"})", {}},
        {"array ignored", R"([")" + kHashA + R"("])", {}},
        {"text ignored", R"("x")", {}},
        {"null ignored", "null", {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Command cmd;
        // Each case must end in "ok": a bad entry, or a value that is no object, costs the sender
        // those hashes but not the whole request.
        ASSERT_EQ(Outcome(cmd, R"({"connect_request":{"avatar_hashes":)" + c.hashes + "}}"), "ok");
        EXPECT_EQ(cmd.avatar_hashes, c.expected);
    }
}

TEST(CmdConnectRequestTest, AtMostTenThousandAvatarHashes) {
    std::string frame = R"({"connect_request":{"avatar_hashes":{)";
    for (int i = 1; i <= 10001; ++i) {
        if (i > 1) frame += ',';
        // Starting from 100001 gives every key six digits, so byte order and numeric order agree
        // and it is certain which entry falls past the limit. Without the offset, "10001" would
        // sort before "2".
        frame += "\"" + std::to_string(100000 + i) + "\":\"" + kHashA + "\"";
    }
    frame += "}}}";
    Command cmd;
    ASSERT_EQ(Outcome(cmd, frame), "ok");
    // The 10001 entries run from 100001 to 110001. The first 10000 are kept, up to and including
    // 110000.
    EXPECT_EQ(cmd.avatar_hashes.size(), 10000u);
    EXPECT_EQ(cmd.avatar_hashes.count(110000), 1u);
    EXPECT_EQ(cmd.avatar_hashes.count(110001), 0u);  // the last in byte order
}

class CmdConnectRequestLogTest : public ::testing::Test {
protected:
    mvtest::LogCapture log_{ProtoTest::kErrorLog};
};

TEST_F(CmdConnectRequestLogTest, BrokenFrameLogsNoCredential) {
    // Four ways to break the JSON around a secret: cut off inside the string, a comma before the
    // closing brace, a missing comma, and a raw control character. The last one is an ordinary
    // literal because a raw string would keep \x01 as four characters.
    const char* kFrames[] = {
        R"({"connect_request":{"login":"anna","password":"s3cret-Pa55)",
        R"({"connect_request":{"login":"anna","password":"s3cret-Pa55",})",
        R"({"connect_request":{"access_token":"s3cret-Pa55" "login":"anna"}})",
        "{\"connect_request\":{\"password\":\"s3cret-Pa55\x01\"}}",
    };
    for (const char* frame : kFrames) {
        SCOPED_TRACE(frame);
        Command cmd;
        EXPECT_EQ(Outcome(cmd, frame), "false");
        // A frame that does not parse must leave the record as it was, with no login or password
        // taken from the readable part.
        EXPECT_EQ(cmd, Command());
        const std::string log = log_.Take();
        EXPECT_EQ(log.rfind("critical proto::connect_request :: error parse json (byte: ", 0), 0u)
            << log;
        EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    }
    // Errors that leave Parse carry no value either (the dispatch logs them).
    Command cmd;
    // This frame is valid JSON with the wrong type for password, so Parse throws instead of
    // returning false. It is called directly so that the search covers what() itself, and FAIL()
    // keeps the test from passing when nothing is thrown.
    try {
        cmd.Parse(R"({"connect_request":{"password":["s3cret-Pa55"]}})");
        FAIL() << "no error";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
}

}  // namespace
