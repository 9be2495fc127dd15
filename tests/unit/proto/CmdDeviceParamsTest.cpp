/*
 * Checks the device_params command by exact output and by comparing whole records after reading. A
 * record built with the constructor serves as the expected value, so a row also shows that the
 * fields missing from its frame took their defaults.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdDeviceParams.h"

namespace cmd_device_params_test {

using Proto::DeviceType;
using Proto::DEVICE_PARAMS::Command;
using namespace MediaCmdTest;

// Unlike device_connect, the default resolution here is 0. A device_type of -1 is written with its
// sign, while id and resolution are written unsigned.
TEST(CmdDeviceParamsTest, Writing) {
    EXPECT_EQ(
        Command().Serialize(),
        R"({"device_params":{"id":0,"ssrc":0,"device_type":0,"ord":0,"name":"","metadata":"","resolution":0,"color_space":1}})");
    EXPECT_EQ(
        Command(1000, 1001, DeviceType::Camera, 0, "Front camera", "", 47187200,
                Video::ColorSpace{1})
            .Serialize(),
        R"({"device_params":{"id":1000,"ssrc":1001,"device_type":1,"ord":0,"name":"Front camera","metadata":"","resolution":47187200,"color_space":1}})");
    // Resolution is unsigned here (device_connect writes the same value signed).
    EXPECT_EQ(
        Command(4294967295u, 0, DeviceType{-1}, 0, "a\"b", "c\\d", 4294967295u,
                Video::ColorSpace{6})
            .Serialize(),
        R"({"device_params":{"id":4294967295,"ssrc":0,"device_type":-1,"ord":0,"name":"a\"b","metadata":"c\\d","resolution":4294967295,"color_space":6}})");
}

TEST(CmdDeviceParamsTest, Reading) {
    // Integers wrap to the width of their field: device_type 4294967295 becomes -1 and resolution
    // -1 becomes 4294967295. An ord of 2.9 is cut to 2, and color_space true counts as 1. The two
    // failing rows leave a default record.
    const ReadCase<Command> kCases[] = {
        {R"({"device_params":{"device_type":4,"ord":2.9,"name":"Mic","metadata":"m","resolution":4294967295,"color_space":true,"id":5,"ssrc":6}})",
         "ok",
         Command(5, 6, DeviceType::Microphone, 2, "Mic", "m", 4294967295u, Video::ColorSpace{1})},
        {R"({"device_params":{"device_type":4294967295,"resolution":-1}})", "ok",
         Command(0, 0, DeviceType{-1}, 0, "", "", 4294967295u, Video::ColorSpace{1})},
        {R"({"device_params":{}})", "ok", Command()},
        {R"({"device_params":7})", "ok", Command()},
        {R"({"device_params":{"name":1}})", kString + "number", Command()},
        {R"({"device_params":{"ord":[]}})", kNumber + "array", Command()},
    };
    CheckReads(kCases);
}

}  // namespace
