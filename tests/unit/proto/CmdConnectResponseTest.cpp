/*
 * Checks the connect_response command: the exact frames for success, refusal and session takeover,
 * a round trip, the errors of the reader and the conversion of single fields. The result is the
 * one key a frame must have, which is why the conversion checks for other fields put a valid
 * result in front of the field under test.
 */
#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "ProtoTestUtil.h"
#include "proto/CmdConnectResponse.h"

namespace cmd_connect_response_test {

using Proto::CONNECT_RESPONSE::Command;
using Proto::CONNECT_RESPONSE::Result;
using namespace CmdTest;

TEST(CmdConnectResponseTest, Writer) {
    Command media;
    media.result = Result::Success;
    media.id = 1005;
    media.connection_id = 2;
    Command control(Result::Success, 330, 1005, 1, "a.b.c", "Anna", "", "ab12", "Acme", 1,
                    4294967295u, 2048);
    control.refresh_token = "r/1";
    Command stale(Result::Success);
    stale.restore_stale_session = true;
    stale.reset_media_transport = true;
    stale.stale_conference_tag = "t\"1";
    Command negative(Result{-2});
    negative.id = -9;
    negative.redirect_url = "wss://x/";
    struct Case {
        const char* name;
        // Binds without copying. The temporaries in the table stay alive with kCases through brace
        // initialization, which holds only while Case remains an aggregate.
        const Command& cmd;
        std::string frame;
    };
    // Unlike connect_request, the numbers and the name are written even when zero or empty. The
    // tokens, redirect_url, secure_key, server_name and the three takeover fields appear only when
    // set. The takeover flags are written as true, not as 1.
    const Case kCases[] = {
        {"default", Command(),
         R"({"connect_response":{"result":0,"server_version":0,"id":0,"connection_id":0,"name":"","options":0,"grants":0,"max_output_bitrate":0}})"},
        {"media success", media,
         R"({"connect_response":{"result":1,"server_version":0,"id":1005,"connection_id":2,"name":"","options":0,"grants":0,"max_output_bitrate":0}})"},
        {"banned", Command(Result::Banned),
         R"({"connect_response":{"result":7,"server_version":0,"id":0,"connection_id":0,"name":"","options":0,"grants":0,"max_output_bitrate":0}})"},
        {"command channel success", control,
         R"({"connect_response":{"result":1,"server_version":330,"id":1005,"connection_id":1,"access_token":"a.b.c","refresh_token":"r\/1","name":"Anna","secure_key":"ab12","server_name":"Acme","options":1,"grants":4294967295,"max_output_bitrate":2048}})"},
        {"stale takeover", stale,
         R"({"connect_response":{"result":1,"server_version":0,"id":0,"connection_id":0,"name":"","options":0,"grants":0,"max_output_bitrate":0,"restore_stale_session":true,"reset_media_transport":true,"stale_conference_tag":"t\"1"}})"},
        {"negative values", negative,
         R"({"connect_response":{"result":-2,"server_version":0,"id":-9,"connection_id":0,"name":"","redirect_url":"wss:\/\/x\/","options":0,"grants":0,"max_output_bitrate":0}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.cmd.Serialize(), c.frame);
    }
}

TEST(CmdConnectResponseTest, RoundTrip) {
    // The id is 2^63 - 1, which a double cannot hold exactly, so the comparison fails if the
    // number passes through floating point on its way. The connection id -5 covers the sign.
    Command cmd(Result::ServerError, 330, 9223372036854775807, -5, ProtoTest::NastyText(), "N", "u",
                "k", "s", 3, 4, 5);
    cmd.refresh_token = "rt";
    cmd.reset_media_transport = true;
    cmd.stale_conference_tag = "tag";
    Command back;
    ASSERT_EQ(Outcome(back, cmd.Serialize()), "ok");
    EXPECT_EQ(back, cmd);
}

TEST(CmdConnectResponseTest, Reader) {
    struct Case {
        const char* frame;
        std::string outcome;
    };
    // A payload that is an array or null fails here, because looking up the required result needs
    // an object. The strict fields show as well: restore_stale_session takes a real boolean and
    // refuses 1, and id takes a number and refuses true.
    const Case kCases[] = {
        {R"({"connect_response":{"result":1}})", "ok"},
        {R"({"connect_response":{"id":5}})", "403 key 'result' not found"},
        {R"({"connect_response":[]})", "304 cannot use at() with array"},
        {R"({"connect_response":null})", "304 cannot use at() with null"},
        {R"({"connect_response":{"result":1,"restore_stale_session":1}})", kNotBool + "number"},
        {R"({"connect_response":{"result":1,"id":true}})", kNotNumber + "boolean"},
        {R"({"connect_response":{"result":"1"}})", kNotNumber + "string"},
        {R"({"connect_response":{"result":1,"name":null}})",
         "302 type must be string, but is null"},
        {R"({"Connect_Response":{"result":1}})", "map::at"},
        {R"({"connect_response":{"result":1})", "false"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command cmd;
        EXPECT_EQ(Outcome(cmd, c.frame), c.outcome);
    }
}

TEST(CmdConnectResponseTest, Conversions) {
    const std::string name(Proto::CONNECT_RESPONSE::NAME);
    // Placed in front of the tested key in the payload. Without it each read would stop with "key
    // 'result' not found" before the conversion could be seen.
    const std::string before = R"("result":1,)";
    // No prefix here, since the tested key is itself the required one.
    CheckConversions<Command>(name, "result", kI32, [](const Command& c) { return Num(c.result); });
    CheckConversions<Command>(
        name, "server_version", kU32, [](const Command& c) { return Num(c.server_version); },
        before);
    CheckConversions<Command>(
        name, "grants", kU32, [](const Command& c) { return Num(c.grants); }, before);
    CheckConversions<Command>(
        name, "id", kI64, [](const Command& c) { return Num(c.id); }, before);
    CheckConversions<Command>(
        name, "connection_id", kI64, [](const Command& c) { return Num(c.connection_id); }, before);
    // kBool is the strict table for JSON booleans, matching the true written by Serialize; the
    // flags of other commands that are written as 1 are read as numbers instead.
    CheckConversions<Command>(
        name, "restore_stale_session", kBool,
        [](const Command& c) { return Num(c.restore_stale_session); }, before);
    CheckConversions<Command>(
        name, "reset_media_transport", kBool,
        [](const Command& c) { return Num(c.reset_media_transport); }, before);
}

}  // namespace
