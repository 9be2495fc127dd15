/*
 * Checks writing and reading of the renderer disconnect command, comparing each parsed frame in
 * its rewritten form or as an error text.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdRendererDisconnect.h"

namespace cmd_renderer_disconnect_test {

using Proto::RENDERER_DISCONNECT::Command;
using namespace MediaCmdTest;

TEST(CmdRendererDisconnectTest, WritingAndReading) {
    EXPECT_EQ(Command().Serialize(), R"({"renderer_disconnect":{"device_id":0,"ssrc":0}})");
    // A boolean counts as a number here, so true becomes 1, and -1 wraps to the largest unsigned
    // 32-bit value.
    EXPECT_EQ(Rewrite<Command>(R"({"renderer_disconnect":{"device_id":true,"ssrc":-1}})"),
              R"({"renderer_disconnect":{"device_id":1,"ssrc":4294967295}})");
    // The key is this command's own: a renderer_connect frame is not read.
    EXPECT_EQ(Rewrite<Command>(R"({"renderer_connect":{"device_id":1,"ssrc":2}})"),
              "error: map::at");
    EXPECT_EQ(Rewrite<Command>(R"({"renderer_disconnect":{"ssrc":"2"}})"),
              "error: " + kNumber + "string");
}

}  // namespace
