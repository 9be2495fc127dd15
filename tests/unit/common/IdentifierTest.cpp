/*
 * Tests Guid parsing and printing, MD5 in one call and in pieces, and the random generators. MD5
 * results are compared with the system's md5sum, so that program must be on the path of the
 * machine running the tests.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/Guid.h"
#include "common/Random.h"
#include "common/md5.h"
#include "support/Run.h"
#include "support/TempDir.h"

namespace {

TEST(GuidTest, ParseCodes) {
    struct Case { const char* text; int code; };
    // The codes tell failures apart: 1 is a wrong length, 2 a missing dash, 3 a character that is
    // no hex digit, and 4 a dash where a digit belongs. The rows for 2 to 4 all have 36
    // characters, so they get past the length check.
    const Case kCases[] = {
        {"00000000-0000-0000-0000-000000000001", 0},
        {"ABCDEF01-23ab-cdEF-0123-456789abcdef", 0},
        {"00000000-0000-0000-0000-00000000000", 1},    // 35 characters
        {"00000000-0000-0000-0000-0000000000001", 1},  // 37
        {"", 1},
        {"000000000-000-0000-0000-000000000001", 2},   // digit at 8
        {"00000000-0000-0000-0000-00000000000g", 3},
        {"00000000-0000-0000-0000-00000000000-", 4},   // a fifth dash for the last digit
        {"00000000-0000-0000-0000-0000000-0001", 4},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        Common::Guid g;
        EXPECT_EQ(g.FromString(c.text), c.code);
        Common::Guid out;
        EXPECT_EQ(Common::Guid::Parse(c.text, out), c.code);
        if (c.code != 0) EXPECT_TRUE(g.IsZero());  // a failed parse keeps the former bytes
    }
}

TEST(GuidTest, TextRoundTripAndCase) {
    Common::Guid g;
    ASSERT_EQ(g.FromString("00000000-0000-0000-0000-000000000001"), 0);
    // The last two digits of the text land in the last byte.
    EXPECT_EQ(g.Bytes()[15], 1);
    EXPECT_FALSE(g.IsZero());
    EXPECT_EQ(g.ToString(false), "00000000-0000-0000-0000-000000000001");

    ASSERT_EQ(g.FromString("ab000000-0000-0000-0000-0000000000ff"), 0);
    EXPECT_EQ(g.ToString(true), "AB000000-0000-0000-0000-0000000000FF");
    EXPECT_EQ(g.ToString(false), "ab000000-0000-0000-0000-0000000000ff");

    Common::Guid kept = g;
    EXPECT_EQ(kept.FromString("bad"), 1);
    EXPECT_EQ(kept, g);
    kept.Clear();
    EXPECT_TRUE(kept.IsZero());
    EXPECT_EQ(Common::Guid::Zero(), kept);
    EXPECT_EQ(Common::Guid::HexValue('F'), 15);
    EXPECT_EQ(Common::Guid::HexValue('g'), -1);
}

TEST(Md5Test, MatchesCoreutils) {
    mvtest::TempDir dir;
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // MD5 works on 64-byte blocks and appends one marker byte and an 8-byte length. So 55 bytes
    // still fit in one block (55 + 1 + 8 = 64), and 56 need a second.
    const std::string inputs[] = {"", "a", "abc", "message digest", std::string(55, 'x'),
                                  std::string(56, 'x'), std::string(64, 'x'), std::string(1000, 'y'),
                                  all};
    for (const std::string& in : inputs) {
        SCOPED_TRACE(in.size());
        const std::string file = dir.File("in.bin");
        mvtest::WriteFile(file, in);
        // md5sum prints the 32 digits first and then a file name, which substr drops.
        const std::string expected = mvtest::RunCommand("md5sum < " + file).substr(0, 32);
        EXPECT_EQ(md5(in), expected);
    }
}

TEST(Md5Test, IncrementalUpdatesAndFinalize) {
    MD5 pending;
    // Before finalize there is no digest, and hexdigest gives an empty string.
    EXPECT_EQ(pending.hexdigest(), "");
    const std::string text(200, 'z');
    // Steps of 7 don't divide 64, so some pieces straddle a block boundary, such as bytes 63 to
    // 69. The last piece has 4 bytes (200 - 196), and std::min keeps it from reading past the end.
    for (size_t i = 0; i < text.size(); i += 7) {
        pending.update(text.data() + i, static_cast<uint32_t>(std::min<size_t>(7, text.size() - i)));
    }
    const std::string once = pending.finalize().hexdigest();
    EXPECT_EQ(once, md5(text));
    EXPECT_EQ(pending.finalize().hexdigest(), once);  // a second finalize changes nothing
    EXPECT_EQ(MD5().finalize().hexdigest(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(RandomTest, HexHasRequestedLengthAndVaries) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string hex = Common::RandomHex(16);
        ASSERT_EQ(hex.size(), 32u);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(hex);
    }
    // With 128 random bits per value a repeat among 50 is practically impossible, so a smaller set
    // means the generator repeats itself.
    EXPECT_EQ(seen.size(), 50u);
    EXPECT_EQ(Common::RandomBytes(0), "");
}

}  // namespace
