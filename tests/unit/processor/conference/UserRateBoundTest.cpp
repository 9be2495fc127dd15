// The per-user bound of joins and list requests: a burst of the bound, then one each
// 60/bound seconds, each user on his own; no bound below 1.
#include "processor/conference/UserRateBound.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;
using Processor::UserRateBound;

TEST(UserRateBoundTest, ABurstThenOneEachShare) {
    struct Step {
        const char* name;
        int64_t user;
        std::chrono::milliseconds at;
        bool taken;
    };
    // Six a minute: six at once, then one each ten seconds.
    const Step kSteps[] = {
        {"1st", 1, 0ms, true},     {"2nd", 1, 0ms, true},        {"3rd", 1, 0ms, true},
        {"4th", 1, 0ms, true},     {"5th", 1, 0ms, true},        {"6th", 1, 0ms, true},
        {"7th", 1, 0ms, false},    {"another user", 2, 0ms, true}, {"too soon", 1, 9900ms, false},
        {"ten s on", 1, 10s, true}, {"again too soon", 1, 10s, false},
        {"a minute on: full again", 1, 80s, true},
    };
    UserRateBound bound(6);
    const auto start = UserRateBound::Clock::time_point{} + 1h;
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(bound.Take(s.user, start + s.at), s.taken);
    }
    EXPECT_EQ(bound.Next(2, start), start);
    const auto next = bound.Next(1, start + 80s);
    EXPECT_EQ(next, start + 80s) << "five left";
}

TEST(UserRateBoundTest, NextIsWhenATurnComesBack) {
    UserRateBound bound(60);
    const auto start = UserRateBound::Clock::time_point{} + 1h;
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(bound.Take(7, start));
    const auto next = bound.Next(7, start);
    EXPECT_GE(next, start + 999ms);
    EXPECT_LE(next, start + 1001ms);
    EXPECT_FALSE(bound.Take(7, next - 5ms));
    EXPECT_TRUE(bound.Take(7, next));
}

TEST(UserRateBoundTest, NoBoundBelowOneAndManyUsersAreForgottenWhenFull) {
    UserRateBound none(0);
    const auto start = UserRateBound::Clock::time_point{} + 1h;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(none.Take(1, start));
    UserRateBound bound(1);
    for (int64_t u = 0; u < 5000; ++u) ASSERT_TRUE(bound.Take(u, start + std::chrono::seconds(u)));
    // Those whose minute has passed were forgotten or refilled: either way they may again.
    for (int64_t u = 0; u < 4900; ++u) {
        EXPECT_TRUE(bound.Take(u, start + 5000s)) << u;
    }
}

}  // namespace
