/*
 * Checks that a resolution packs into one number as height * 65536 + width, that the parts can be
 * read back, and that sizes without a name survive the round trip.
 */
#include "common/Resolution.h"

#include <gtest/gtest.h>

namespace {

TEST(ResolutionTest, PacksHeightHighWidthLow) {
    struct Case { Video::ResolutionValues value; uint32_t width, height, packed; };
    const Case kCases[] = {
        {Video::r432x240, 432, 240, 15729072},    {Video::r640x360, 640, 360, 23593600},
        {Video::r864x480, 864, 480, 31458144},    {Video::r1024x576, 1024, 576, 37749760},
        {Video::r1280x720, 1280, 720, 47187200},  {Video::r1920x1080, 1920, 1080, 70780800},
        {Video::r3840x2160, 3840, 2160, 141561600},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.packed);
        // For 1280x720 this is 720 * 65536 + 1280 = 47187200, the same number rHD must have.
        EXPECT_EQ(static_cast<uint32_t>(Video::GetResolution(c.value)), c.packed);
        EXPECT_EQ(Video::WidthOf(c.packed), c.width);
        EXPECT_EQ(Video::HeightOf(c.packed), c.height);
        EXPECT_EQ(Video::GetValues(c.packed), c.value);
    }
    EXPECT_EQ(Video::rHD, 47187200);
}

TEST(ResolutionTest, UnnamedSizesPassUnchanged) {
    EXPECT_EQ(Video::GetResolution(Video::GetValues(0)), 0);
    // Height 123 over width 456 matches no named value, so the conversion must keep the raw
    // number.
    const uint32_t odd = (123u << 16) | 456u;
    EXPECT_EQ(static_cast<uint32_t>(Video::GetResolution(Video::GetValues(odd))), odd);
}

}  // namespace
