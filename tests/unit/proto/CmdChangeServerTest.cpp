/*
 * Checks the change_server command, whose payload is a single url: the exact frame written, a
 * round trip of text full of escapes, and the result of reading good, mistyped and broken frames.
 * Each read starts from the url "old", so a field left alone can be told from one that was set.
 * The error log is watched as well, and only frames that end in "false" may leave a line there.
 */
#include "proto/CmdChangeServer.h"

#include <gtest/gtest.h>

#include <string>

#include "CmdTestUtil.h"
#include "ProtoTestUtil.h"

namespace cmd_change_server_test {

using Proto::CHANGE_SERVER::Command;
using namespace CmdTest;

TEST(CmdChangeServerTest, Writer) {
    EXPECT_EQ(Command().Serialize(), R"({"change_server":{"url":""}})");
    EXPECT_EQ(Command("wss://10.0.0.2:443/").Serialize(),
              R"({"change_server":{"url":"wss:\/\/10.0.0.2:443\/"}})");
    EXPECT_EQ(Command("x").Serialize(), R"({"change_server":{"url":"x"}})");
}

TEST(CmdChangeServerTest, RoundTripOfEveryEscape) {
    const Command cmd(ProtoTest::NastyText());
    Command back;
    ASSERT_EQ(Outcome(back, cmd.Serialize()), "ok");
    EXPECT_EQ(back.url, cmd.url);
}

class CmdChangeServerReadTest : public ::testing::Test {
protected:
    mvtest::LogCapture log_{ProtoTest::kErrorLog};
};

TEST_F(CmdChangeServerReadTest, Reader) {
    struct Case {
        const char* frame;
        std::string outcome;
        std::string url;  // starting from "old"
    };
    // Text that is not exactly one JSON value gives "false", while a wrong type or a missing
    // change_server key gives the text of an exception. A payload that lacks url, or is no object
    // at all, counts as "ok" and changes nothing.
    const Case kCases[] = {
        {R"({"change_server":{"url":"x","extra":1},"other":2})", "ok", "x"},
        {R"({"change_server":{}})", "ok", "old"},
        {R"({"change_server":[]})", "ok", "old"},
        {R"({"change_server":null})", "ok", "old"},
        {R"({"change_server":"y"})", "ok", "old"},
        {R"({"change_server":{"url":5}})", "302 type must be string, but is number", "old"},
        {R"({"CHANGE_SERVER":{"url":"x"}})", "map::at", "old"},
        {R"([1,2])", "302 type must be object, but is array", "old"},
        {R"({"change_server":)", "false", "old"},
        {R"({"change_server":{"url":"x"}} {})", "false", "old"},
        {R"({"change_server":{"url":"x",}})", "false", "old"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command cmd("old");
        EXPECT_EQ(Outcome(cmd, c.frame), c.outcome);
        EXPECT_EQ(cmd.url, c.url);
        const std::string log = log_.Take();
        if (c.outcome == "false") {
            // With position 0, rfind is a prefix test, so the byte number that follows is left
            // open.
            EXPECT_EQ(log.rfind("critical proto::change_server :: error parse json (byte: ", 0), 0u)
                << log;
        } else {
            EXPECT_EQ(log, "");
        }
    }
}

}  // namespace
