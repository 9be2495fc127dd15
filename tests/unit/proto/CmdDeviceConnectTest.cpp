/*
 * Checks the device_connect command, the widest record here, for exact output, number conversion
 * and lossless round trips. Several fields change form on the wire: my is a boolean written as 0
 * or 1, and resolution is held unsigned but written signed. Receiver supplies a filled record that
 * the writing and round-trip tests then alter, and the reading test looks at one chosen field per
 * frame.
 */
#include <gtest/gtest.h>

#include "MediaCmdTestUtil.h"
#include "proto/CmdDeviceConnect.h"

namespace cmd_device_connect_test {

using Proto::DeviceType;
using Proto::DEVICE_CONNECT::Command;
using Proto::DEVICE_CONNECT::ConnectType;
using namespace MediaCmdTest;

// Arguments follow the order of the written keys, so 1005 is receiver_ssrc and 1001 is
// author_ssrc; both are plain numbers, and swapping them would still compile.
Command Receiver() {
    return Command(ConnectType::Receiver, DeviceType::Camera, 1000, 42, "", 1005, 1001, "10.0.0.5",
                   5060, "Anna", 47187200, Video::ColorSpace{1}, Video::CodecType{1},
                   Audio::CodecType{1}, false, "");
}

TEST(CmdDeviceConnectTest, Writing) {
    // Pushes fields to their limits: the largest 32-bit values show which of the two is written
    // signed, and the name needs escapes for a quote, a backslash and a newline.
    Command big = Receiver();
    big.resolution = 4294967295u;
    big.device_id = 4294967295u;
    big.client_id = -5;
    big.my = true;
    big.name = "a\"b\\c\nd";
    struct Case {
        const char* name;
        Command record;
        std::string expected;
    };
    // The default resolution packs the height above the low 16 bits and the width in them: 720 *
    // 65536 + 1280 = 47187200.
    const Case kCases[] = {
        {"default: sixteen keys, 1280x720 and three 1s", Command(),
         R"({"device_connect":{"connect_type":0,"device_type":0,"device_id":0,"client_id":0,"metadata":"","receiver_ssrc":0,"author_ssrc":0,"address":"","port":0,"name":"","resolution":47187200,"color_space":1,"video_codec":1,"audio_codec":1,"my":0,"secure_key":""}})"},
        {"receiver notice", Receiver(),
         R"({"device_connect":{"connect_type":2,"device_type":1,"device_id":1000,"client_id":42,"metadata":"","receiver_ssrc":1005,"author_ssrc":1001,"address":"10.0.0.5","port":5060,"name":"Anna","resolution":47187200,"color_space":1,"video_codec":1,"audio_codec":1,"my":0,"secure_key":""}})"},
        {"signed resolution, unsigned id, my as 1", big,
         R"({"device_connect":{"connect_type":2,"device_type":1,"device_id":4294967295,"client_id":-5,"metadata":"","receiver_ssrc":1005,"author_ssrc":1001,"address":"10.0.0.5","port":5060,"name":"a\"b\\c\nd","resolution":-1,"color_space":1,"video_codec":1,"audio_codec":1,"my":1,"secure_key":""}})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.record.Serialize(), c.expected);
    }
}

TEST(CmdDeviceConnectTest, PortKeepsItsLow16Bits) {
    Command built(ConnectType::Author, DeviceType::Camera, 1, 2, "", 0, 3, "h", 70000, "n", 0,
                  Video::ColorSpace{1}, Video::CodecType{1}, Audio::CodecType{1}, false, "k");
    // 70000 - 65536 = 4464. The constructor and the reader must cut the port alike, or a record
    // built here would differ from the same one read from a frame.
    EXPECT_EQ(built.port, 4464);
    Command read;
    ASSERT_EQ(Outcome(read, R"({"device_connect":{"port":70000}})"), "ok");
    EXPECT_EQ(read.port, 4464);
}

TEST(CmdDeviceConnectTest, Reading) {
    struct Case {
        const char* frame;
        std::string outcome;
        std::string field;  // which field to look at
        int64_t value;
    };
    // The 32-bit fields wrap: device_id -1 becomes 4294967295, and resolution gives that same
    // value from either -1 or 4294967295, which is why writing it signed loses nothing. Any
    // non-zero number makes my true. client_id is stricter: it keeps 8589934593 whole, cuts -7.5
    // to -7, and refuses booleans and values beyond 64 bits.
    const Case kCases[] = {
        {R"({"device_connect":{"my":true}})", "ok", "my", 1},
        {R"({"device_connect":{"my":2}})", "ok", "my", 1},
        {R"({"device_connect":{"my":0}})", "ok", "my", 0},
        {R"({"device_connect":{"my":false}})", "ok", "my", 0},
        {R"({"device_connect":{"device_id":true}})", "ok", "device_id", 1},
        {R"({"device_connect":{"device_id":-1}})", "ok", "device_id", 4294967295},
        {R"({"device_connect":{"resolution":4294967295}})", "ok", "resolution", 4294967295},
        {R"({"device_connect":{"resolution":-1}})", "ok", "resolution", 4294967295},
        {R"({"device_connect":{"port":-1}})", "ok", "port", 65535},
        {R"({"device_connect":{"client_id":-7.5}})", "ok", "client_id", -7},
        {R"({"device_connect":{"client_id":8589934593}})", "ok", "client_id", 8589934593},
        {R"({"device_connect":{"client_id":true}})", kNumber + "boolean", "client_id", 0},
        {R"({"device_connect":{"client_id":1e300}})",
         kType302 + "number out of range for a signed 64-bit field", "client_id", 0},
        {R"({"device_connect":{"address":null}})", kString + "null", "client_id", 0},
        {R"({"device_connect":{"my":"1"}})", kNumber + "string", "my", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command record;
        EXPECT_EQ(Outcome(record, c.frame), c.outcome);
        // The branches share a signed 64-bit type, so unsigned values such as 4294967295 are
        // compared without turning negative. A field name not listed falls through to client_id,
        // which the failing address row uses to see an untouched default.
        const int64_t actual = c.field == "my"           ? record.my
                               : c.field == "device_id"  ? record.device_id
                               : c.field == "resolution" ? record.resolution
                               : c.field == "port"       ? record.port
                                                         : record.client_id;
        EXPECT_EQ(actual, c.value);
    }
}

TEST(CmdDeviceConnectTest, RoundTripInAnyKeyOrder) {
    Command awkward = Receiver();
    // The same awkward text goes into each text field, so one that was not escaped on writing
    // would break the parse or the comparison.
    awkward.metadata = Awkward();
    awkward.address = Awkward();
    awkward.name = Awkward();
    awkward.secure_key = Awkward();
    awkward.my = true;
    Command back;
    ASSERT_TRUE(back.Parse(awkward.Serialize()));
    EXPECT_EQ(back, awkward);

    // Keys may come in any order and unknown ones such as "extra" are skipped; absent ones take
    // their defaults, and the output returns to the fixed key order.
    EXPECT_EQ(
        Rewrite<Command>(
            R"({"device_connect":{"secure_key":"k","port":5060,"extra":[1],"connect_type":1}})"),
        R"({"device_connect":{"connect_type":1,"device_type":0,"device_id":0,"client_id":0,"metadata":"","receiver_ssrc":0,"author_ssrc":0,"address":"","port":5060,"name":"","resolution":47187200,"color_space":1,"video_codec":1,"audio_codec":1,"my":0,"secure_key":"k"}})");
}

}  // namespace
