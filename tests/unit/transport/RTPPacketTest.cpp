/*
 * Pins how RTP datagrams are parsed, refused and written back, and how the first two bytes of a
 * datagram decide its kind. MakeRtp builds the input by hand, so the parser is checked against
 * bytes that don't come from its own serializer. The record holds ten CSRC words and two extension
 * words, fewer than a datagram may carry, and several cases test what happens beyond those limits.
 */
#include "transport/RTPPacket.h"

#include <gtest/gtest.h>

#include <vector>

#include "transport/PacketType.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Transport::RTPPacket;

// An RTP datagram: byte 0 from the flags and count, `csrcs` CSRC words 0x0C000000 + i, an
// extension of `extWords` words 0x0E000000 + i under profile 0xBEDE when `ext`, and `payload`.
Bytes MakeRtp(uint8_t csrcs, bool ext, uint16_t extWords, Bytes payload, bool padding = false,
              uint8_t byte1 = 0xE0) {
    // Two CSRCs with an extension give 0x80 | 0x10 | 2 = 0x92. The default second byte, 0xE0, is
    // the marker bit plus type 96. Sequence number, timestamp and SSRC have distinct bytes, so a
    // swapped order shows up in the comparisons.
    Bytes b{static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (ext ? 0x10 : 0) | csrcs),
            byte1,
            0x12,
            0x34,
            0xDE,
            0xAD,
            0xBE,
            0xEF,
            0x01,
            0x02,
            0x03,
            0x04};
    // Appends a word with its highest byte first, the network order RTP uses.
    auto word = [&b](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
    };
    for (uint32_t i = 0; i < csrcs; ++i) word(0x0C000000 + i);
    if (ext) {
        // Profile and word count share one word: two extension words give BE DE 00 02. The count
        // leaves out this word itself, so an empty extension still takes four bytes.
        word((0xBEDEu << 16) | extWords);
        for (uint32_t i = 0; i < extWords; ++i) word(0x0E000000 + i);
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes Serialize(const RTPPacket& p) {
    // The 16 spare bytes give a serializer that writes slightly too much some room, so the size
    // check reports it instead of the write running past the buffer.
    Bytes out(p.GetSerializedSize() + 16, 0xAA);
    uint32_t size = 0;
    p.Serialize(out.data(), size);
    EXPECT_EQ(size, p.GetSerializedSize());
    out.resize(size);
    return out;
}

TEST(RTPPacketTest, ParsesAndWritesBackByteForByte) {
    struct Case {
        const char* name;
        Bytes in;
        uint8_t csrcCount;
        uint16_t extLength;
        size_t payloadLength;
    };
    // The sizes go past what the record stores on purpose. Fifteen CSRCs with 40 extension words
    // make 12 + 60 + 4 + 160 + 1 = 237 bytes, and all of them must come back unchanged.
    const Case kCases[] = {
        {"minimal, marker and type 96", MakeRtp(0, false, 0, {}), 0, 0, 0},
        {"payload", MakeRtp(0, false, 0, {1, 2, 3}), 0, 0, 3},
        {"two CSRCs", MakeRtp(2, false, 0, {9}), 2, 0, 1},
        {"ten CSRCs", MakeRtp(10, false, 0, {9}), 10, 0, 1},
        {"fifteen CSRCs", MakeRtp(15, false, 0, {9, 8}), 15, 0, 2},
        {"empty extension", MakeRtp(0, true, 0, {7}), 0, 0, 1},
        {"extension of two words", MakeRtp(1, true, 2, {7}), 1, 2, 1},
        {"extension of three words", MakeRtp(0, true, 3, {7, 7}), 0, 3, 2},
        {"fifteen CSRCs and a long extension", MakeRtp(15, true, 40, {1}), 15, 40, 1},
        {"padding stays in the payload", MakeRtp(0, false, 0, {5, 0, 0, 2}, true), 0, 0, 4},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RTPPacket p;
        ASSERT_TRUE(p.Parse(c.in.data(), static_cast<uint32_t>(c.in.size())));
        EXPECT_EQ(p.header.version, 2);
        EXPECT_EQ(p.header.marker, 1);
        EXPECT_EQ(p.header.payload_type, 96);
        EXPECT_EQ(p.header.sequence_number, 0x1234);
        EXPECT_EQ(p.header.timestamp, 0xDEADBEEFu);
        EXPECT_EQ(p.header.ssrc, 0x01020304u);
        EXPECT_EQ(p.header.csrc_count, c.csrcCount);
        // The header reports the full count, but only the first ten words can be read from the
        // record, so the loop stops there. The extension loop below stops at two for the same
        // reason.
        for (uint32_t i = 0; i < std::min<uint32_t>(c.csrcCount, 10); ++i) {
            EXPECT_EQ(p.header.csrc[i], 0x0C000000 + i);
        }
        EXPECT_EQ(p.header.extension_length, c.extLength);
        for (uint32_t i = 0; i < std::min<uint32_t>(c.extLength, 2); ++i) {
            EXPECT_EQ(p.header.extension_data[i], 0x0E000000 + i);
        }
        EXPECT_EQ(p.payload_length, c.payloadLength);
        // The payload is a pointer into the input, not a copy, so the datagram must outlive the
        // packet. With no payload it points just past the last byte.
        EXPECT_EQ(p.payload, c.in.data() + c.in.size() - c.payloadLength);
        // With fifteen CSRCs the words after the tenth can come only from the parsed datagram,
        // which therefore still has to exist here.
        EXPECT_EQ(Serialize(p), c.in);
    }
}

TEST(RTPPacketTest, RefusesShortTruncatedAndForeignDatagrams) {
    const Bytes twoCsrcs = MakeRtp(2, false, 0, {});
    const Bytes extension = MakeRtp(0, true, 3, {});
    const Bytes minimal = MakeRtp(0, false, 0, {});
    const Bytes fifteen = MakeRtp(15, false, 0, {});
    Bytes version1 = MakeRtp(0, false, 0, {1});
    version1[0] = 0x40;
    struct Case {
        const char* name;
        Bytes in;
    };
    // Each cut lands in a different part. Two CSRCs need 20 bytes and get 15. The extension
    // datagram has 12 + 4 + 12 = 28 bytes: 14 ends inside the extension header, 27 is one byte
    // short of the last word.
    const Case kCases[] = {
        {"empty", {}},
        {"eleven bytes", Bytes(minimal.begin(), minimal.end() - 1)},
        {"version 1", version1},
        {"CSRC count 2 in 15 bytes", Bytes(twoCsrcs.begin(), twoCsrcs.begin() + 15)},
        {"CSRC count 15 without the words", Bytes(fifteen.begin(), fifteen.begin() + 12)},
        {"extension header cut", Bytes(extension.begin(), extension.begin() + 14)},
        {"extension words cut", Bytes(extension.begin(), extension.end() - 1)},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        RTPPacket p;
        EXPECT_FALSE(p.Parse(c.in.data(), static_cast<uint32_t>(c.in.size())));
    }
    RTPPacket p;
    // The length alone would be enough for a header, so the null pointer has to be checked by
    // itself.
    EXPECT_FALSE(p.Parse(nullptr, 100));
}

TEST(RTPPacketTest, WrittenHeaderAlwaysMatchesItsBytes) {
    // A header that claims more CSRCs and extension words than the record holds, with no
    // parsed datagram behind it, is written with the count and length cut to what it holds.
    RTPPacket::RTPHeader h;
    h.csrc_count = 12;
    h.extension = 1;
    h.extension_length = 5;
    for (uint32_t i = 0; i < 10; ++i) h.csrc[i] = i + 1;
    h.extension_data[0] = 0xA;
    h.extension_data[1] = 0xB;
    const uint8_t payload[] = {0x55, 0x66};
    const RTPPacket built(h, payload, sizeof(payload));
    const Bytes out = Serialize(built);
    // Fixed header, ten CSRCs, extension header, two extension words and payload: 66 bytes, not
    // the 86 that the claimed 12 and 5 words would need.
    ASSERT_EQ(out.size(), 12u + 40 + 4 + 8 + 2);
    EXPECT_EQ(out[0] & 0x0F, 10);
    // The extension header starts at 12 + 40, and its fourth byte is the low byte of the word
    // count.
    EXPECT_EQ(out[12 + 40 + 3], 2);

    RTPPacket back;
    // Reading the bytes back shows that count, length and content agree: had the header kept 12
    // CSRCs, the payload would be looked for in the wrong place.
    ASSERT_TRUE(back.Parse(out.data(), static_cast<uint32_t>(out.size())));
    EXPECT_EQ(back.header.csrc_count, 10);
    EXPECT_EQ(back.header.extension_length, 2);
    EXPECT_EQ(back.payload_length, 2u);
    EXPECT_EQ(back.payload[0], 0x55);

    // A parsed packet whose count is raised beyond the datagram's words is cut the same way.
    const Bytes eleven = MakeRtp(11, false, 0, {1});
    RTPPacket parsed;
    ASSERT_TRUE(parsed.Parse(eleven.data(), static_cast<uint32_t>(eleven.size())));
    // The datagram holds eleven CSRC words, so fifteen can't be taken from it. Writing then falls
    // back to the record's ten, and the eleventh is lost as well: 12 + 40 + 1 = 53 bytes.
    parsed.header.csrc_count = 15;
    const Bytes raised = Serialize(parsed);
    EXPECT_EQ(raised[0] & 0x0F, 10);
    EXPECT_EQ(raised.size(), 12u + 40 + 1);
}

TEST(RTPPacketTest, DefaultRecordIsVersion2Type96) {
    const uint8_t payload[] = {1, 2};
    const Bytes out = Serialize(RTPPacket(payload, sizeof(payload)));
    EXPECT_EQ(out, (Bytes{0x80, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}));
    EXPECT_EQ(RTPPacket().GetType(), 1);
}

TEST(PacketTypeTest, ClassifiesByFirstTwoBytes) {
    struct Case {
        const char* name;
        Bytes in;
        int type;
    };
    // The low seven bits of byte 1 are the RTP type, yet RTCP uses the whole byte: marker plus
    // type 72 is 0x80 | 72 = 200, the same value as a sender report. The range ends at 207, so 208
    // (marker plus type 80) is neither kind. In the first byte the version must be 2, while the
    // extension bit in 0x90 makes no difference.
    const Case kCases[] = {
        {"marker and type 96", {0x80, 0xE0}, Transport::kPacketRTP},
        {"type 111 (Opus)", {0x80, 111}, Transport::kPacketRTP},
        {"types 120, 122 to 125", {0x90, 120}, Transport::kPacketRTP},
        {"type 122", {0x80, 122}, Transport::kPacketRTP},
        {"type 125 with marker", {0x80, 0x80 | 125}, Transport::kPacketRTP},
        {"type 121 is not carried", {0x80, 121}, Transport::kPacketNone},
        {"type 0 (PCMU)", {0x80, 0}, Transport::kPacketNone},
        {"type 8 (PCMA)", {0x80, 8}, Transport::kPacketNone},
        {"sender report", {0x80, 200, 0, 6}, Transport::kPacketRTCP},
        {"type 207", {0x81, 207}, Transport::kPacketRTCP},
        {"type 208", {0x81, 208}, Transport::kPacketNone},
        {"marker and type 72 counts as RTCP", {0x80, 0x80 | 72}, Transport::kPacketRTCP},
        {"version 1", {0x40, 96}, Transport::kPacketNone},
        {"version 3", {0xC0, 200}, Transport::kPacketNone},
        {"one byte", {0x80}, Transport::kPacketNone},
        {"empty", {}, Transport::kPacketNone},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Transport::GetPacketType(c.in.data(), static_cast<uint32_t>(c.in.size())),
                  c.type);
    }
    EXPECT_EQ(Transport::GetPacketType(nullptr, 12), Transport::kPacketNone);
}

}  // namespace
