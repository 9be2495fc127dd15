// The H.264 IDR test and the subscriber's keyframe gate.
#include "rtc/bridge/H264KeyframeGate.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using RTC::H264KeyframeGate;
using Action = H264KeyframeGate::PushAction;

// Passes the vector as pointer and size; for the empty row the size is 0, so the pointer must not
// be read.
bool StartsIdr(const Bytes& b) { return RTC::H264PayloadStartsIdr(b.data(), b.size()); }

// The low five bits of a NAL unit's first byte give its type: 0x67 is 7 (SPS), 0x68 is 8 (PPS) and
// 0x65 is 5 (IDR). The upper bits do not matter to the result, as the one-byte row with 0x25
// shows.
TEST(H264KeyframeGateTest, IdrDetectionTable) {
    const Bytes sps = {0x67, 0x42, 0xe0, 0x1f};
    const Bytes pps = {0x68, 0xce, 0x3c, 0x80};
    const Bytes idr = {0x65, 0x88, 0x84};
    // Builds an aggregate payload: the header byte, then a 16-bit big-endian size before each
    // unit. The tail is appended without a size, so it stands for bytes left over after the last
    // unit. With sps, pps and idr the result is 1 + 6 + 6 + 5 = 18 bytes.
    auto stap = [](std::vector<Bytes> units, Bytes tail = {}) {
        Bytes out = {0x78};  // F=0, NRI=3, type 24
        for (const auto& u : units) {
            out.push_back(static_cast<uint8_t>(u.size() >> 8));
            out.push_back(static_cast<uint8_t>(u.size()));
            out.insert(out.end(), u.begin(), u.end());
        }
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    struct Row {
        const char* name;
        Bytes payload;
        bool idr;
    };
    // In the fragment rows the second byte holds the start bit 0x80, the end bit 0x40 and the unit
    // type, so 0x85 starts an IDR while 0x05 and 0x45 continue one. FU-B carries two more header
    // bytes, hence five bytes pass and four do not. An aggregate counts only if its sizes fit the
    // payload exactly: a trailing byte turns the result to false even after an IDR unit was met.
    const std::vector<Row> rows = {
        {"single idr nal", {0x65, 0x00}, true},
        {"single non-idr nal", {0x41, 0x9a}, false},
        {"single idr nal, one byte", {0x25}, true},
        {"empty", {}, false},
        {"fu-a idr start", {0x7C, 0x85, 0x11}, true},
        {"fu-a idr middle", {0x7C, 0x05, 0x11}, false},
        {"fu-a idr end", {0x7C, 0x45, 0x11}, false},
        {"fu-a non-idr start", {0x7C, 0x81, 0x11}, false},
        {"fu-a two bytes", {0x7C, 0x85}, false},
        {"fu-b idr start", {0x7D, 0x85, 0x00, 0x01, 0x11}, true},
        {"fu-b short", {0x7D, 0x85, 0x00, 0x01}, false},
        {"stap-a sps pps idr", stap({sps, pps, idr}), true},
        {"stap-a trailing byte", stap({sps, pps, idr}, {0x00}), false},
        {"stap-a trailing two bytes", stap({sps, pps, idr}, {0x00, 0x00}), false},
        {"stap-a without idr", stap({sps, pps}), false},
        {"stap-a zero size", stap({sps, {}}), false},
        {"stap-a overlong unit", Bytes{0x78, 0x00, 0x09, 0x65, 0x00}, false},
        {"stap-a two bytes", Bytes{0x78, 0x00}, false},
        {"sps alone", sps, false},
    };
    for (const auto& row : rows) EXPECT_EQ(StartsIdr(row.payload), row.idr) << row.name;
    EXPECT_FALSE(RTC::H264PayloadStartsIdr(nullptr, 4));
}

// Fills the start of an RTP header: version 2, payload type 96 and the sequence number in network
// order. The size must be at least 4, since the four writes are unchecked. The timestamp bytes
// stay zero because the gate takes the timestamp as an argument of Push.
Bytes Packet(uint16_t seq, size_t size = 20) {
    Bytes b(size, 0);
    b[0] = 0x80;
    b[1] = 96;
    b[2] = static_cast<uint8_t>(seq >> 8);
    b[3] = static_cast<uint8_t>(seq);
    return b;
}

TEST(H264KeyframeGateTest, ReleasesParameterSetsWithIdr) {
    H264KeyframeGate gate(64, 262144);
    const Bytes sps = Packet(1), pps = Packet(2), idr = Packet(3), next = Packet(4);
    EXPECT_EQ(gate.Push(1000, sps.data(), sps.size(), false).action, Action::Closed);
    EXPECT_EQ(gate.Push(1000, pps.data(), pps.size(), false).action, Action::Closed);
    // The last argument marks the packet as an IDR. It has the timestamp of the two held packets,
    // so they are released ahead of it in arrival order and nothing is dropped.
    auto r = gate.Push(1000, idr.data(), idr.size(), true);
    EXPECT_EQ(r.action, Action::Opened);
    EXPECT_EQ(r.dropped, 0u);
    ASSERT_EQ(r.packets.size(), 3u);
    EXPECT_EQ(r.packets[0], sps);
    EXPECT_EQ(r.packets[1], pps);
    EXPECT_EQ(r.packets[2], idr);
    EXPECT_TRUE(gate.IsOpen());
    r = gate.Push(4000, next.data(), next.size(), false);
    EXPECT_EQ(r.action, Action::Open);
    EXPECT_TRUE(r.packets.empty());

    // Reset closes the gate again, so the packet at 5000 is held. The IDR at 6000 belongs to
    // another picture and must not be released with it.
    gate.Reset();
    EXPECT_FALSE(gate.IsOpen());
    EXPECT_EQ(gate.Push(5000, next.data(), next.size(), false).action, Action::Closed);
    r = gate.Push(6000, idr.data(), idr.size(), true);
    EXPECT_EQ(r.action, Action::Opened);
    EXPECT_EQ(r.dropped, 1u);  // the held packet of the other picture
    EXPECT_EQ(r.packets.size(), 1u);
}

TEST(H264KeyframeGateTest, LimitsTable) {
    struct Row {
        const char* name;
        size_t maxPackets, maxBytes;
        std::vector<std::pair<uint32_t, size_t>> pushes;  // timestamp, size
        uint64_t lastDropped;
        size_t releasedOnIdr;  // packets released by a following IDR of the last timestamp
    };
    // In the 65-packet row the last push finds 64 held, drops them and is held itself, so an IDR
    // then releases 2. For the byte limit, 200000 + 100000 exceeds 262144 and the first packet
    // goes. A packet too large by itself is dropped along with the held ones, giving 2 + 1 = 3.
    // With no packets allowed, even the IDR is not handed out.
    const std::vector<Row> rows = {
        {"new picture drops held", 64, 262144, {{1, 20}, {1, 20}, {2, 20}}, 2, 2},
        {"65th packet", 64, 262144, std::vector<std::pair<uint32_t, size_t>>(65, {7, 20}), 64,
         2},
        {"byte limit", 64, 262144, {{7, 200000}, {7, 100000}}, 1, 2},
        {"oversized packet", 64, 262144, {{7, 20}, {7, 20}, {7, 300000}}, 3, 1},
        {"zero packets allowed", 0, 262144, {{7, 20}}, 1, 0},
    };
    for (const auto& row : rows) {
        H264KeyframeGate gate(row.maxPackets, row.maxBytes);
        H264KeyframeGate::PushResult last;
        for (auto [ts, size] : row.pushes) {
            // The repeated sequence number is harmless: the gate counts these packets one by one
            // and does not merge duplicates.
            const Bytes p = Packet(1, size);
            last = gate.Push(ts, p.data(), p.size(), false);
            EXPECT_EQ(last.action, Action::Closed) << row.name;
        }
        EXPECT_EQ(last.dropped, row.lastDropped) << row.name;
        const Bytes idr = Packet(9);
        // Reusing the last timestamp keeps the IDR in the same picture, so the released count
        // shows what the limits left behind.
        const auto r = gate.Push(row.pushes.back().first, idr.data(), idr.size(), true);
        EXPECT_EQ(r.packets.size(), row.releasedOnIdr) << row.name;
    }
}

TEST(H264KeyframeGateTest, EmptyPacketDropsHeld) {
    H264KeyframeGate gate(64, 262144);
    const Bytes p = Packet(1);
    gate.Push(1, p.data(), p.size(), false);
    gate.Push(1, p.data(), p.size(), false);
    // The timestamp is unchanged, so it is the empty packet that clears the two held ones. It is
    // not counted itself, unlike an oversized packet.
    const auto r = gate.Push(1, nullptr, 0, false);
    EXPECT_EQ(r.action, Action::Closed);
    EXPECT_EQ(r.dropped, 2u);
}

}  // namespace
