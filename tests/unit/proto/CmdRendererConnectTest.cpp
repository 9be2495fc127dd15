/*
 * Checks the exact frames of the renderer connect command and how its two unsigned 32-bit members
 * are read from odd numbers, wrong types and malformed text.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdRendererConnect.h"

namespace cmd_renderer_connect_test {

using Proto::RENDERER_CONNECT::Command;
using namespace MediaCmdTest;

TEST(CmdRendererConnectTest, WritingAndReading) {
    EXPECT_EQ(Command().Serialize(), R"({"renderer_connect":{"device_id":0,"ssrc":0}})");
    EXPECT_EQ(Command(1000, 4294967295u).Serialize(),
              R"({"renderer_connect":{"device_id":1000,"ssrc":4294967295}})");

    // 4294967296 is 2^32, so its low 32 bits are 0; -1.5 is cut to -1 and wraps to 4294967295.
    // device_id is stored before ssrc is read, so a null ssrc fails but leaves device_id 1.
    const ReadCase<Command> kCases[] = {
        {R"({"renderer_connect":{"ssrc":1005,"device_id":1000,"x":[]},"y":1})", "ok",
         Command(1000, 1005)},
        {R"({"renderer_connect":{"device_id":4294967296,"ssrc":2.9}})", "ok", Command(0, 2)},
        // Exact low bits of the value cut toward zero: 1e300 is a multiple of 2^32.
        {R"({"renderer_connect":{"device_id":1e300,"ssrc":-1.5}})", "ok", Command(0, 4294967295u)},
        {R"({"renderer_connect":{"device_id":1,"ssrc":null}})", kNumber + "null", Command(1, 0)},
        {R"({"renderer_connect":[1,2]})", "ok", Command()},
        {R"({"renderer_connect":{"ssrc":1}} x)", "false", Command()},
    };
    CheckReads(kCases);
}

}  // namespace
