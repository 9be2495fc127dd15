#include "common/LogThrottle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "support/ManualClock.h"

namespace {

using namespace std::chrono_literals;

// What one Allow call gave: whether the line may be written and the count it reported.
struct Outcome {
    bool allowed;
    uint64_t suppressed;
    bool operator==(const Outcome&) const = default;
};

Outcome Call(Common::LogThrottle& throttle) {
    uint64_t suppressed = 0;
    const bool allowed = throttle.Allow(suppressed);
    return {allowed, allowed ? suppressed : 0};
}

// Each window lets `burst` lines through; the lines past it are counted and the first line of a
// later window reports how many were held back, once.
TEST(LogThrottleTest, EachWindowAllowsItsBurstAndTheNextReportsWhatWasHeldBack) {
    struct Case {
        const char* name;
        std::chrono::steady_clock::duration interval;
        uint32_t burst;
        int calls;  // in the first window
    };
    const Case cases[] = {
        {"under the burst", 1s, 10, 4},
        {"exactly the burst", 1s, 10, 10},
        {"past the burst", 1s, 10, 25},
        {"a burst of one", 10s, 1, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mvtest::ManualClock clock;
        Common::LogThrottle throttle(c.interval, c.burst, &clock);
        std::vector<Outcome> first;
        for (int i = 0; i < c.calls; ++i) first.push_back(Call(throttle));
        const int allowed = std::min<int>(c.calls, static_cast<int>(c.burst));
        for (int i = 0; i < c.calls; ++i) EXPECT_EQ(first[i], (Outcome{i < allowed, 0})) << i;

        // Still the same window just before it ends: nothing more is let through.
        clock.Advance(c.interval - 1ns);
        if (c.calls >= static_cast<int>(c.burst)) {
            EXPECT_FALSE(Call(throttle).allowed);
        }
        const uint64_t held = c.calls - allowed + (c.calls >= static_cast<int>(c.burst) ? 1 : 0);

        // The window has passed: the next line is written with the count, and only once.
        clock.Advance(1ns);
        EXPECT_EQ(Call(throttle), (Outcome{true, held}));
        if (c.burst > 1) {
            EXPECT_EQ(Call(throttle), (Outcome{true, 0}));
        }
    }
}

// Throttles built without a time source of their own, as the code under test builds them, read
// the shared one while it is set, and the steady clock otherwise; one's own source comes first.
TEST(LogThrottleTest, TheSharedTimeSourceServesThrottlesWithoutOne) {
    Common::LogThrottle inside(1h, 1);
    EXPECT_EQ(Call(inside), (Outcome{true, 0}));
    EXPECT_FALSE(Call(inside).allowed);  // the steady clock is nowhere near an hour on

    mvtest::ManualClock shared, own;
    Common::LogThrottle owned(1h, 1, &own);
    EXPECT_EQ(Call(owned), (Outcome{true, 0}));
    {
        mvtest::SharedThrottleTime throttled(shared);
        shared.Advance(std::chrono::steady_clock::now().time_since_epoch() + 1h);  // a window on
        EXPECT_EQ(Call(inside), (Outcome{true, 1}));
        EXPECT_FALSE(Call(inside).allowed);
        shared.Advance(1h);
        EXPECT_EQ(Call(inside), (Outcome{true, 1}));
        EXPECT_FALSE(Call(owned).allowed);  // its own clock has not moved
        own.Advance(1h);
        EXPECT_EQ(Call(owned), (Outcome{true, 1}));
    }
    // Back on the steady clock, which is hours behind the window the shared clock opened.
    EXPECT_FALSE(Call(inside).allowed);
}

}  // namespace
