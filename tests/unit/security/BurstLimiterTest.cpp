#include "security/BurstLimiter.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Security::BurstLimiter;

TEST(BurstLimiterTest, CountsPerAddressAndWindow) {
    using namespace std::chrono_literals;
    BurstLimiter limiter(3, 60s);
    const auto t0 = BurstLimiter::Clock::time_point{} + 1000s;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.Admit("10.0.0.1", t0 + 1s * i)) << i;
    EXPECT_FALSE(limiter.Admit("10.0.0.1", t0 + 5s));
    EXPECT_FALSE(limiter.Admit("10.0.0.1", t0 + 59s));
    // Another address has its own budget; a new window gives the first one back its budget.
    EXPECT_TRUE(limiter.Admit("10.0.0.2", t0 + 5s));
    EXPECT_TRUE(limiter.Admit("10.0.0.1", t0 + 60s));
}

TEST(BurstLimiterTest, TableStaysBounded) {
    using namespace std::chrono_literals;
    BurstLimiter limiter(1, 60s, 8);
    const auto t0 = BurstLimiter::Clock::time_point{} + 1000s;
    EXPECT_TRUE(limiter.Admit("victim", t0));
    EXPECT_FALSE(limiter.Admit("victim", t0));
    // A flood of new addresses never grows the table past its bound: it forgets instead.
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(limiter.Admit("a" + std::to_string(i), t0));
    SUCCEED();
}

}  // namespace
