/*
 * Checks the load_blobs command, a plain list of guid texts. The code does not test whether a text
 * looks like a guid: empty, repeated and odd strings pass through unchanged and in order. The
 * reader is compared by outcome and by the exact list it leaves behind.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CmdTestUtil.h"
#include "ProtoTestUtil.h"
#include "proto/CmdLoadBlobs.h"

namespace cmd_load_blobs_test {

using Proto::LOAD_BLOBS::Command;
using namespace CmdTest;

const std::string kTestGuid = "00000000-0000-0000-0000-000000000001";

TEST(CmdLoadBlobsTest, Writer) {
    EXPECT_EQ(Command().Serialize(), R"({"load_blobs":[]})");
    EXPECT_EQ(Command({kTestGuid}).Serialize(),
              R"({"load_blobs":["00000000-0000-0000-0000-000000000001"]})");
    EXPECT_EQ(Command({"a", "", "a"}).Serialize(), R"({"load_blobs":["a","","a"]})");
    // Texts that are not guids are escaped, so the frame stays valid JSON.
    const Command odd({"q\"", "b\\", std::string("\x01\n", 2), ProtoTest::NastyText()});
    const std::string frame = odd.Serialize();
    EXPECT_TRUE(nlohmann::json::accept(frame)) << frame;
    Command back;
    ASSERT_EQ(Outcome(back, frame), "ok");
    EXPECT_EQ(back, odd);
}

TEST(CmdLoadBlobsTest, Reader) {
    struct Case {
        const char* frame;
        std::string outcome;
        std::vector<std::string> guids;
    };
    // A single string counts as a list of one, and null as an empty list. An object is read in
    // sorted key order, so "a" gives g2 before "z" gives g1. A wrong element raises 302 and keeps
    // what came before it, so ["g1",7] leaves g1.
    const Case kCases[] = {
        {R"({"load_blobs":[]})", "ok", {}},
        {R"({"load_blobs":null})", "ok", {}},
        {R"({"load_blobs":"00000000-0000-0000-0000-000000000001"})", "ok", {kTestGuid}},
        {R"({"load_blobs":{"z":"g1","a":"g2"}})", "ok", {"g2", "g1"}},
        {R"({"load_blobs":[""]})", "ok", {""}},
        {R"({"load_blobs":["g1",7]})", "302 type must be string, but is number", {"g1"}},
        {R"({"load_blobs":5})", "302 type must be string, but is number", {}},
        {R"({"load_blobs":[null]})", "302 type must be string, but is null", {}},
        {R"({"LOAD_BLOBS":[]})", "map::at", {}},
        {R"({"load_blobs":["g1")", "false", {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command cmd;
        EXPECT_EQ(Outcome(cmd, c.frame), c.outcome);
        EXPECT_EQ(cmd.guid_list, c.guids);
    }
}

}  // namespace
