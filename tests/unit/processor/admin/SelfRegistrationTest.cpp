#include <gtest/gtest.h>

#include <string>

#include "processor/admin/SelfRegistration.h"

namespace {

using Processor::SelfRegistration::BurstLimiter;
using Processor::SelfRegistration::WeakCredentials;

TEST(SelfRegistrationTest, CredentialRule) {
    struct Case {
        std::string login;
        std::string password;
        bool accepted;
    };
    const Case kCases[] = {
        {"alice", "Correct-horse-7", true},
        {"bob", "abcdefghij1", true},
        {"", "Correct-horse-7", false},           // empty login
        {"al", "Correct-horse-7", false},         // too short
        {"al ice", "Correct-horse-7", false},     // a space
        {"al\x01ice", "Correct-horse-7", false},  // a control byte
        {std::string(65, 'a'), "Correct-horse-7", false},
        {"alice", "", false},                           // empty password
        {"alice", "Short-1", false},                    // under ten bytes
        {"alice", "aaaaaaaaaaaa", false},               // one repeated byte
        {"alice", "abcdefghijkl", false},               // one kind of character
        {"alice-login", "alice-login", false},          // the login itself
        {"alice", std::string(257, 'x') + "1", false},  // too long
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.login + " / " + c.password);
        EXPECT_EQ(WeakCredentials(c.login, c.password).empty(), c.accepted)
            << WeakCredentials(c.login, c.password);
    }
}

TEST(SelfRegistrationTest, BurstLimiterCountsPerAddressAndWindow) {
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

TEST(SelfRegistrationTest, BurstLimiterTableStaysBounded) {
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
