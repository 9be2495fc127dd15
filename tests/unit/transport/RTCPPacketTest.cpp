/*
 * Pins the RTCP wire format in both directions: what is written for a record, which datagrams are
 * parsed, and what a parsed record keeps. An RTCP length field counts 32-bit words less one, so
 * the sizes in the cases follow from (length + 1) * 4.
 */
#include "transport/RTCPPacket.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Transport::RTCPPacket;

Bytes Serialize(const RTCPPacket& p) {
    // The filler makes a byte that Serialize counts but leaves unwritten differ from the expected
    // zeros.
    Bytes out(32, 0xAA);
    uint32_t size = 0;
    p.Serialize(out.data(), size);
    EXPECT_EQ(size, p.GetSerializedSize());
    out.resize(size);
    return out;
}

// Byte 1 is 204 (APP), and length 4 gives (4 + 1) * 4 = 20 bytes, the whole array.
const Bytes kKeyframeRequest = {0x80, 0xCC, 0x00, 0x04, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00,
                                0x00, 0x01, 0,    0,    0,    0,    0,    0,    0,    0};

TEST(RTCPPacketTest, KeyframeRequestIsWrittenAndReadBack) {
    RTCPPacket request;
    request.header.packet_type = RTCPPacket::kTypeApp;
    request.header.count = 0;
    // The record says 1 but the bytes carry 4: for an APP packet the written length comes from the
    // serializer, not from this field.
    request.header.length = 1;
    request.app.name = 1;
    request.app.ssrc = 0x11223344;
    EXPECT_EQ(Serialize(request), kKeyframeRequest);

    RTCPPacket parsed;
    ASSERT_TRUE(parsed.Parse(kKeyframeRequest.data(), 20));
    EXPECT_EQ(parsed.header.packet_type, 204);
    EXPECT_EQ(parsed.header.length, 4);
    EXPECT_EQ(parsed.app.name, 1u);
    EXPECT_EQ(parsed.app.ssrc, 0x11223344u);
    EXPECT_EQ(parsed.GetType(), 2);
    EXPECT_EQ(Serialize(parsed), kKeyframeRequest);
}

TEST(RTCPPacketTest, AcceptsOnlyAppAndShortPackets) {
    Bytes receiverReport(32, 0);
    receiverReport[0] = 0x81;
    receiverReport[1] = 201;
    // Length 7 gives 32 bytes, which matches the buffer, so the refusal below isn't caused by a
    // wrong length.
    receiverReport[3] = 7;
    Bytes senderReport(28, 0);
    senderReport[0] = 0x80;
    senderReport[1] = 200;
    senderReport[3] = 6;
    Bytes appThenReport = kKeyframeRequest;
    appThenReport.insert(appThenReport.end(), receiverReport.begin(), receiverReport.end());
    Bytes appLengthPastEnd = kKeyframeRequest;
    // Length 5 claims 24 bytes while the array still has 20.
    appLengthPastEnd[3] = 5;
    struct Case {
        const char* name;
        Bytes in;
        bool ok;
    };
    // Short packets pass whatever their type, but the 28 and 32 byte reports don't. The largest
    // length field means 65536 * 4 = 262144 bytes, which would become 0 in 16 bits and so seem to
    // fit.
    const Case kCases[] = {
        {"three bytes", {0x80, 200, 0}, false},
        {"bare header of any type", {0x80, 203, 0, 0}, true},
        {"8-byte packet of any type", {0x81, 201, 0, 1, 1, 2, 3, 4}, true},
        {"receiver report", receiverReport, false},
        {"sender report", senderReport, false},
        {"length field past the datagram", {0x80, 200, 0, 1, 0, 0}, false},
        {"APP past the datagram", appLengthPastEnd, false},
        {"APP with trailing packets", appThenReport, true},
        {"APP of 12 bytes", {0x80, 204, 0, 2, 0, 0, 0, 9, 0, 0, 0, 1}, true},
        {"largest length field", {0x80, 204, 0xFF, 0xFF}, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RTCPPacket p;
        EXPECT_EQ(p.Parse(c.in.data(), static_cast<uint32_t>(c.in.size())), c.ok);
    }
}

TEST(RTCPPacketTest, ShortAppKeepsUntouchedDataAndNonAppIsWrittenAsHeader) {
    const Bytes app12 = {0x80, 204, 0, 2, 0, 0, 0, 9, 0, 0, 0, 1};
    RTCPPacket p;
    // The 12-byte packet ends after the name, so parsing has no data bytes to store and this value
    // must survive.
    p.app.data[0] = 0x77;
    ASSERT_TRUE(p.Parse(app12.data(), 12));
    EXPECT_EQ(p.app.ssrc, 9u);
    EXPECT_EQ(p.app.data[0], 0x77);

    RTCPPacket bye;
    bye.header.packet_type = 203;
    bye.header.count = 1;
    bye.header.padding = 1;
    bye.header.length = 1;
    // 0xA1 is version 2 (0x80), padding (0x20) and count 1. The length of 1 set above is written
    // as 0, to agree with the four bytes produced.
    EXPECT_EQ(Serialize(bye), (Bytes{0xA1, 203, 0, 0}));
}

}  // namespace
