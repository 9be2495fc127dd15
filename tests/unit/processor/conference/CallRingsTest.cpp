/*
 * Tests the record of who is ringing whom: a ring is stored by caller, caller's connection and
 * rung user, and is looked up either with that connection or by the two users alone. The fixture
 * gives the record a clock that is moved by hand, so expiry is reached without waiting. A ring
 * ends by withdrawal, by age, or by being pushed out once the cap is reached.
 */
#include <gtest/gtest.h>

#include "processor/conference/CallRings.h"

namespace {

using Processor::CallRings;
using Clock = std::chrono::steady_clock;

class CallRingsTest : public testing::Test {
protected:
    // The lambda reads this field through the fixture, so adding to it moves time for the rings;
    // it stands first so that it is initialised before them.
    Clock::time_point now_{};
    CallRings rings_{[this] { return now_; }};
};

TEST_F(CallRingsTest, OnlyTheRungUserMayAnswerThatCallerSession) {
    rings_.Ring(1, 2, 7);
    struct Case {
        const char* name;
        int64_t caller;
        uint32_t connection;
        int64_t answerer;
        bool rung;
    };
    const Case kCases[] = {
        {"the rung user", 1, 2, 7, true},
        {"another user", 1, 2, 8, false},
        {"another session of the caller", 1, 3, 7, false},
        {"another caller", 9, 2, 7, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rings_.WasRung(c.caller, c.connection, c.answerer), c.rung);
    }
}

TEST_F(CallRingsTest, AUserRingsAnotherFromAnyOfHisSessionsUntilTheRingEnds) {
    rings_.Ring(1, 2, 7);
    rings_.Ring(1, 5, 8);
    rings_.Ring(3, 1, 7);
    struct Case {
        const char* name;
        int64_t caller;
        int64_t callee;
        bool ringing;
    };
    const Case kCases[] = {
        {"from his first session", 1, 7, true},
        {"from another session", 1, 8, true},
        {"a user he does not ring", 1, 9, false},
        {"the rung user does not ring the caller", 7, 1, false},
        {"a caller with no ring", 2, 7, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rings_.IsRinging(c.caller, c.callee), c.ringing);
    }
    rings_.Withdraw(1, 2, 7);
    EXPECT_FALSE(rings_.IsRinging(1, 7)) << "withdrawn";
    // The ring to 8 is now exactly kRingLifetime old, and that age already counts as expired.
    now_ += CallRings::kRingLifetime;
    EXPECT_FALSE(rings_.IsRinging(1, 8)) << "expired";
}

TEST_F(CallRingsTest, RingsEndWhenWithdrawnOrExpired) {
    rings_.Ring(1, 1, 7);
    rings_.Ring(1, 1, 8);
    rings_.Withdraw(1, 1, 7);
    EXPECT_FALSE(rings_.WasRung(1, 1, 7));
    EXPECT_TRUE(rings_.WasRung(1, 1, 8));
    now_ += CallRings::kRingLifetime - std::chrono::seconds(1);
    EXPECT_TRUE(rings_.WasRung(1, 1, 8));
    rings_.Ring(1, 1, 8);  // a second ring starts its life over
    // Counted from the first ring the age is now kRingLifetime plus 1 second, so the next check
    // passes only through the restart.
    now_ += std::chrono::seconds(2);
    EXPECT_TRUE(rings_.WasRung(1, 1, 8));
    now_ += CallRings::kRingLifetime;
    EXPECT_FALSE(rings_.WasRung(1, 1, 8));
}

TEST_F(CallRingsTest, HoldsAtMostTheCapDroppingTheOldest) {
    for (size_t i = 0; i < CallRings::kMaxRings; ++i) {
        rings_.Ring(static_cast<int64_t>(i) + 1, 1, 5);
        // Distinct times make caller 1 the single oldest ring; the whole fill has to stay below
        // kRingLifetime, or caller 2 would expire as well.
        now_ += std::chrono::milliseconds(1);
    }
    rings_.Ring(999999, 1, 5);
    EXPECT_EQ(rings_.Size(), CallRings::kMaxRings);
    EXPECT_FALSE(rings_.WasRung(1, 1, 5));
    EXPECT_TRUE(rings_.WasRung(2, 1, 5));
    EXPECT_TRUE(rings_.WasRung(999999, 1, 5));
}

}  // namespace
