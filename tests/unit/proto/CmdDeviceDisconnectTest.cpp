/*
 * Checks the device_disconnect command, first by exact output and then by reading frames and
 * writing them again with Rewrite, which puts "error: " before the text of a failed read.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdDeviceDisconnect.h"

namespace cmd_device_disconnect_test {

using Proto::DeviceType;
using Proto::DEVICE_DISCONNECT::Command;
using namespace MediaCmdTest;

TEST(CmdDeviceDisconnectTest, WritingAndReading) {
    EXPECT_EQ(Command().Serialize(),
              R"({"device_disconnect":{"type":0,"device_id":0,"client_id":0}})");
    EXPECT_EQ(Command(DeviceType::Camera, 1000, 42).Serialize(),
              R"({"device_disconnect":{"type":1,"device_id":1000,"client_id":42}})");
    struct Case {
        const char* frame;
        std::string written;
    };
    // 4294967296.5 loses its fraction and then its upper bits: 4294967296 is 2^32, so device_id
    // becomes 0. The type stays signed, and client_id refuses a boolean even when it is false.
    const Case kCases[] = {
        {R"({"device_disconnect":{"device_id":1000}})",
         R"({"device_disconnect":{"type":0,"device_id":1000,"client_id":0}})"},
        {R"({"device_disconnect":{"type":-1,"device_id":4294967296.5,"client_id":-9}})",
         R"({"device_disconnect":{"type":-1,"device_id":0,"client_id":-9}})"},
        {R"({"device_disconnect":{"client_id":false}})", "error: " + kNumber + "boolean"},
        {R"({"device_disconnect":"x"})",
         R"({"device_disconnect":{"type":0,"device_id":0,"client_id":0}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(Rewrite<Command>(c.frame), c.written);
    }
}

}  // namespace
