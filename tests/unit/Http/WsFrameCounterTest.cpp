#include "Http/WsFrameCounter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Http::WsFrameCounter;

constexpr std::uint8_t kText = 0x1, kBinary = 0x2, kMore = 0x0, kPing = 0x9, kClose = 0x8;

// One client frame as it comes on the wire: masked, with a payload of `length` bytes.
std::string Frame(bool fin, std::uint8_t opcode, std::uint64_t length) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (length < 126) {
        out += static_cast<char>(0x80 | length);
    } else if (length <= 0xffff) {
        out += static_cast<char>(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
    } else {
        out += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(length >> shift);
    }
    out += std::string("\x01\x02\x03\x04", 4);
    out += std::string(length, 'p');
    return out;
}

std::string Times(const std::string& frame, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += frame;
    return out;
}

// Bounds small enough to write out: more than 8 pieces must average 16 bytes.
constexpr std::size_t kMost = 8, kSmall = 16;

TEST(WsFrameCounter, PiecesAreFramesWhateverTheStreamHandsOn) {
    struct Case {
        const char* name;
        std::string bytes;
        bool refused;
        std::size_t pieces;  // of the message under way, or the refused one
    };
    const std::string start = Frame(false, kText, 1);
    const Case kCases[] = {
        {"eight tiny pieces", start + Times(Frame(false, kMore, 1), 7), false, 8},
        {"nine tiny pieces", start + Times(Frame(false, kMore, 1), 8), true, 9},
        {"empty continuation frames are pieces", start + Times(Frame(false, kMore, 0), 8), true,
         9},
        {"pings inside a message are pieces", start + Times(Frame(true, kPing, 0), 8), true, 9},
        {"large enough pieces pass",
         Frame(false, kBinary, 16) + Times(Frame(false, kMore, 16), 40) + Frame(true, kMore, 16),
         false, 42},
        {"pieces announced with 16- and 64-bit lengths",
         Frame(false, kBinary, 300) + Times(Frame(false, kMore, 0), 10) +
             Frame(false, kMore, 70000),
         false, 12},
        {"each finished message starts afresh",
         Times(start + Times(Frame(false, kMore, 1), 6) + Frame(true, kMore, 1), 5), false, 8},
        {"pings and closes between messages belong to none",
         Frame(true, kText, 1) + Times(Frame(true, kPing, 0), 50) + Frame(true, kClose, 2), false,
         1},
        {"a continuation with no message belongs to none", Times(Frame(false, kMore, 0), 50),
         false, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Whole, and a byte at a time: where the reads split the frames changes nothing.
        WsFrameCounter whole(kMost, kSmall), bytewise(kMost, kSmall);
        EXPECT_EQ(whole.Take(c.bytes.data(), c.bytes.size()), !c.refused);
        for (const char b : c.bytes) bytewise.Take(&b, 1);
        for (const WsFrameCounter* counter : {&whole, &bytewise}) {
            EXPECT_EQ(counter->Refused(), c.refused);
            EXPECT_EQ(counter->Pieces(), c.pieces);
        }
        EXPECT_EQ(whole.Bytes(), bytewise.Bytes());
    }
}

TEST(WsFrameCounter, RefusalIsFinalAndCountsTheAnnouncedBytes) {
    WsFrameCounter counter(kMost, kSmall);
    const std::string refused = Frame(false, kText, 3) + Times(Frame(false, kMore, 2), 8);
    EXPECT_FALSE(counter.Take(refused.data(), refused.size()));
    EXPECT_EQ(counter.Bytes(), 3u + 8 * 2);
    // What comes after is not looked at: a new message does not start the count afresh.
    const std::string next = Frame(true, kText, 100);
    EXPECT_FALSE(counter.Take(next.data(), next.size()));
    EXPECT_EQ(counter.Pieces(), 9u);
}

}  // namespace
