/*
 * Checks the parsing of RTP headers and the sorting of RTP from RTCP packets that share a port.
 * Packets are built byte by byte: one helper lays down the fixed header and an optional tail, and
 * another then patches the extension length into the result. The tables walk the sizes and flags
 * around each limit, so a changed bound shows up as one named row. Parsing looks at the whole
 * packet, while sorting needs only the first two bytes.
 */
#include "common/RtpHeader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A packet of `size` bytes starting with `first`, payload type 96, seq 0x1234, timestamp
// 0x01020304, SSRC 0xAABBCCDD; `tail` overwrites its last bytes.
Bytes Packet(uint8_t first, size_t size, Bytes tail = {}) {
    Bytes p(size, 0);
    // The second byte joins the marker bit with payload type 96. The first comes from the caller:
    // its top two bits are the version, 0x20 flags padding, 0x10 an extension, and the low four
    // bits count the CSRCs.
    const uint8_t fixed[12] = {first, 0x80 | 96, 0x12, 0x34, 1, 2, 3, 4, 0xAA, 0xBB, 0xCC, 0xDD};
    for (size_t i = 0; i < 12 && i < size; ++i) p[i] = fixed[i];
    if (size < 12) p.assign(fixed, fixed + size);
    // The tail must not be longer than the packet, or the index would wrap below zero. With size
    // 24 and tail {0, 0, 4} it fills bytes 21 to 23, and the last one is the padding count.
    for (size_t i = 0; i < tail.size() && i < size; ++i) p[size - tail.size() + i] = tail[i];
    return p;
}

// Sets the extension length field (in words) right after the CSRC list.
Bytes WithExtension(Bytes p, size_t csrcs, uint16_t words) {
    // The list starts after the 12 fixed bytes and takes 4 per CSRC. With 2 CSRCs the extension
    // header begins at 20 and its length sits in bytes 22 and 23, high byte first. A packet too
    // short for that header is returned unchanged.
    const size_t at = 12 + 4 * csrcs;
    if (at + 4 <= p.size()) {
        p[at + 2] = static_cast<uint8_t>(words >> 8);
        p[at + 3] = static_cast<uint8_t>(words);
    }
    return p;
}

TEST(RtpHeaderTest, ReadsWellFormedHeadersAndRefusesMalformedOnes) {
    struct Case {
        const char* name;
        Bytes packet;
        std::optional<size_t> header;  // nothing: refused
        size_t padding = 0;
        size_t payload = 0;
    };
    // For 0x92 with 32 bytes and one extension word, the header is 12 + 8 + 4 + 4 = 28 and 4 bytes
    // of payload remain. Fifteen CSRCs need 12 + 60 = 72 bytes, so 71 are refused. Padding counts
    // itself and may use up the payload but not reach the header: of 20 bytes 8 can be padding, 9
    // cannot.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"one byte", {0x80}, std::nullopt},
        {"eleven bytes", Packet(0x80, 11), std::nullopt},
        {"bare header, empty payload", Packet(0x80, 12), 12, 0, 0},
        {"plain", Packet(0x80, 20), 12, 0, 8},
        {"version 0", Packet(0x00, 20), std::nullopt},
        {"version 1", Packet(0x40, 20), std::nullopt},
        {"version 3", Packet(0xC0, 20), std::nullopt},
        {"two csrcs", Packet(0x82, 28), 20, 0, 8},
        {"csrcs fill the packet", Packet(0x82, 20), 20, 0, 0},
        {"csrcs past the end", Packet(0x8F, 12), std::nullopt},
        {"fifteen csrcs, one byte short", Packet(0x8F, 71), std::nullopt},
        {"csrcs and extension", WithExtension(Packet(0x92, 32), 2, 1), 28, 0, 4},
        {"empty extension", WithExtension(Packet(0x90, 16), 0, 0), 16, 0, 0},
        {"extension header cut", Packet(0x92, 23), std::nullopt},
        {"extension runs past", WithExtension(Packet(0x92, 24), 2, 9), std::nullopt},
        {"largest extension, cut", WithExtension(Packet(0x90, 100), 0, 0xFFFF), std::nullopt},
        {"padding", Packet(0xA0, 24, {0, 0, 4}), 12, 4, 8},
        {"padding of one byte", Packet(0xA0, 13, {1}), 12, 1, 0},
        {"padding is all the payload", Packet(0xA0, 20, {8}), 12, 8, 0},
        {"padding count 0", Packet(0xA0, 20, {0}), std::nullopt},
        {"padding into the header", Packet(0xA0, 20, {9}), std::nullopt},
        {"padding without payload room", Packet(0xA0, 12, {}), std::nullopt},
        {"padding after extension", WithExtension(Packet(0xB0, 24, {4}), 0, 1), 20, 4, 0},
        {"padding into the extension", WithExtension(Packet(0xB0, 24, {5}), 0, 1),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto h = Common::RtpHeader::Parse(c.packet);
        // Must be fatal, since both optionals are dereferenced below once this packet is known to
        // be accepted.
        ASSERT_EQ(h.has_value(), c.header.has_value());
        if (!h) continue;
        EXPECT_EQ(h->headerSize, *c.header);
        EXPECT_EQ(h->paddingSize, c.padding);
        EXPECT_EQ(h->payloadSize, c.payload);
        // The three parts must cover the packet exactly, with no byte lost or counted twice.
        EXPECT_EQ(h->headerSize + h->paddingSize + h->payloadSize, c.packet.size());
    }
}

TEST(RtpHeaderTest, ReadsTheFixedFields) {
    // 0x93 sets the extension flag and 3 CSRCs, which gives 12 + 12 + 4 + 4 = 32 header bytes out
    // of 36.
    const Bytes p = WithExtension(Packet(0x93, 36), 3, 1);
    const auto h = Common::RtpHeader::Parse(p);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->payloadType, 96);
    EXPECT_TRUE(h->marker);
    EXPECT_EQ(h->seq, 0x1234);
    EXPECT_EQ(h->timestamp, 0x01020304u);
    EXPECT_EQ(h->ssrc, 0xAABBCCDDu);
    EXPECT_EQ(h->csrcCount, 3);
    EXPECT_TRUE(h->extension);
    EXPECT_EQ(h->headerSize, 32u);
}

// The size is checked before the first byte is read: a view of no bytes, even one that points
// nowhere, is refused.
TEST(RtpHeaderTest, ReadsNothingFromAnEmptyView) {
    EXPECT_FALSE(Common::RtpHeader::Parse(std::span<const uint8_t>()).has_value());
}

// The edges of the shared-port sorting: the RTCP range 192..223 on the second byte, whatever the
// marker bit means for RTP, and the version and length checks before it.
TEST(RtpHeaderTest, SortsRtpFromRtcpOnTheSecondByte) {
    using Common::RtpKind;
    struct Case {
        const char* name;
        Bytes packet;
        RtpKind kind;
    };
    // The marker is the top bit of the second byte, so a marked packet of type 64 to 95 reads as
    // 192 to 223 and is sorted as RTCP. Type 63 with the marker gives 191 and type 96 gives 224,
    // both just outside; without the marker the same types stay RTP.
    const Case cases[] = {
        {"empty", {}, RtpKind::kNone},
        {"one byte", {0x80}, RtpKind::kNone},
        {"version 0", {0x00, 200}, RtpKind::kNone},
        {"version 1", {0x40, 200}, RtpKind::kNone},
        {"version 3", {0xC0, 200}, RtpKind::kNone},
        {"two bytes are enough", {0x80, 96}, RtpKind::kRtp},
        {"padding, extension and csrcs set", {0xBF, 200}, RtpKind::kRtcp},
        {"191: marker and type 63", {0x80, 191}, RtpKind::kRtp},
        {"192: first RTCP type", {0x80, 192}, RtpKind::kRtcp},
        {"193", {0x80, 193}, RtpKind::kRtcp},
        {"200: sender report", {0x81, 200, 0, 12}, RtpKind::kRtcp},
        {"207: extended report", {0x80, 207}, RtpKind::kRtcp},
        {"208", {0x80, 208}, RtpKind::kRtcp},
        {"223: last RTCP type", {0x80, 223}, RtpKind::kRtcp},
        {"224: marker and type 96", {0x80, 224}, RtpKind::kRtp},
        {"type 72 without marker", {0x80, 72}, RtpKind::kRtp},
        {"type 64 without marker", {0x80, 64}, RtpKind::kRtp},
        {"type 95 without marker", {0x80, 95}, RtpKind::kRtp},
        {"type 0", {0x80, 0}, RtpKind::kRtp},
        {"marker and type 127", {0x80, 255}, RtpKind::kRtp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Common::ClassifyRtpPacket(c.packet.data(), c.packet.size()), c.kind);
    }
    // A null pointer is refused even when the length claims a full header.
    EXPECT_EQ(Common::ClassifyRtpPacket(nullptr, 12), RtpKind::kNone);
}

}  // namespace
