#include "common/LogThrottle.h"
#include "common/SourceLogThrottle.h"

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

Outcome Call(Common::SourceLogThrottle& throttle, uint64_t source) {
    uint64_t suppressed = 0;
    const bool allowed = throttle.Allow(source, suppressed);
    return {allowed, allowed ? suppressed : 0};
}

// One noisy source uses up its own lines only: another source still writes its burst, and each
// reports what it alone had held back.
TEST(LogThrottleTest, EachSourceHasAWindowOfItsOwn) {
    mvtest::ManualClock clock;
    Common::SourceLogThrottle throttle(10s, 3, &clock);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(throttle, 1), (Outcome{true, 0})) << i;
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(Call(throttle, 1).allowed) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Call(throttle, 2), (Outcome{true, 0})) << i;
    EXPECT_FALSE(Call(throttle, 2).allowed);

    clock.Advance(10s);
    EXPECT_EQ(Call(throttle, 1), (Outcome{true, 50}));
    EXPECT_EQ(Call(throttle, 2), (Outcome{true, 1}));
    EXPECT_EQ(Call(throttle, 3), (Outcome{true, 0}));
}

// However many sources there are, the throttle follows at most kMaxSources of them: while that
// many are active in one window, all others share one burst; once their windows have passed,
// new sources get windows of their own again.
TEST(LogThrottleTest, SourcesBeyondTheLimitShareOneWindow) {
    mvtest::ManualClock clock;
    Common::SourceLogThrottle throttle(10s, 2, &clock);
    const uint64_t kMax = Common::SourceLogThrottle::kMaxSources;
    for (uint64_t s = 0; s < kMax; ++s) ASSERT_TRUE(Call(throttle, s).allowed) << s;
    int allowed = 0;
    for (uint64_t s = kMax; s < 10 * kMax; ++s) allowed += Call(throttle, s).allowed ? 1 : 0;
    EXPECT_EQ(allowed, 2);
    EXPECT_TRUE(Call(throttle, 0).allowed);  // a followed source keeps its own window

    clock.Advance(10s);
    EXPECT_EQ(Call(throttle, 20 * kMax), (Outcome{true, 0}));
    EXPECT_EQ(Call(throttle, 20 * kMax), (Outcome{true, 0}));
    EXPECT_FALSE(Call(throttle, 20 * kMax).allowed);
}

// Throttles built without figures take the process-wide ones (the logging settings), read at
// each call, and the shared time source like every LogThrottle.
TEST(LogThrottleTest, SourceThrottlesWithoutFiguresReadTheDefaults) {
    mvtest::ManualClock clock;
    mvtest::SharedThrottleTime shared(clock);
    Common::SourceLogThrottle throttle;
    Common::SourceLogThrottle::SetSourceDefaults(1h, 1);
    EXPECT_EQ(Call(throttle, 7), (Outcome{true, 0}));
    EXPECT_FALSE(Call(throttle, 7).allowed);
    clock.Advance(1h);
    EXPECT_EQ(Call(throttle, 7), (Outcome{true, 1}));
    Common::SourceLogThrottle::SetSourceDefaults(Common::SourceLogThrottle::kDefaultInterval,
                                                 Common::SourceLogThrottle::kDefaultBurst);
    for (uint32_t i = 1; i < Common::SourceLogThrottle::kDefaultBurst; ++i) {
        EXPECT_TRUE(Call(throttle, 7).allowed) << i;
    }
    EXPECT_FALSE(Call(throttle, 7).allowed);
}

}  // namespace

namespace {

// Addresses as the sockets write them: one host has one key however its address is written,
// and one IPv6 /64 is one host.
TEST(LogThrottleTest, AddressKeysJoinTheFormsOfOneHost) {
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        bool same;
    };
    const Case kCases[] = {
        {"IPv4 and its mapped form", "127.0.0.1", "::ffff:127.0.0.1", true},
        {"two IPv4 hosts", "127.0.0.1", "127.0.0.2", false},
        {"one IPv6 /64", "2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
        {"two IPv6 /64s", "2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"a scoped address", "fe80::1%lo", "fe80::2", true},
        {"text that is no address", "not an address", "not an address", true},
        {"an address and other text", "127.0.0.1", "127.0.0.1x", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Common::AddressSourceKey(c.a) == Common::AddressSourceKey(c.b), c.same);
    }
}

// The shared throttle caps its sources together: however many addresses take part, no more
// than kGlobalLinesPerSecond lines pass in one second; a source held back by the cap hears of
// it with its next line.
TEST(LogThrottleTest, SharedThrottleCapsAllSourcesTogether) {
    mvtest::ManualClock clock;
    mvtest::SharedThrottleTime shared(clock);
    clock.Advance(1h);  // a window of its own, whatever earlier tests left
    auto& throttle = Common::SourceLogThrottle::Shared();
    const uint32_t kCap = Common::SourceLogThrottle::kGlobalLinesPerSecond;
    uint32_t allowed = 0;
    for (uint64_t s = 1; s <= 5 * kCap; ++s) allowed += Call(throttle, 1000 + s).allowed ? 1 : 0;
    EXPECT_EQ(allowed, kCap);
    clock.Advance(1s);
    EXPECT_EQ(Call(throttle, 1000 + 5 * kCap), (Outcome{true, 1}));
    EXPECT_EQ(Call(throttle, 1000 + 5 * kCap + 1), (Outcome{true, 0}));
}

}  // namespace
