#include "processor/core/UserGuesses.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>

#include "support/ManualClock.h"

namespace {

using namespace std::chrono_literals;

// Steps of one user's guesses, in order: b a check begins (+ admitted, x refused), f it ends
// failed, o it ends well, t the clock moves a minute; a step of another user is written in upper
// case. Limit 3, window 5 minutes.
TEST(UserGuesses, FailuresAndChecksUnderWayOfOneUserReachTheLimit) {
    struct Case {
        const char* name;
        std::string steps;
        std::string expected;  // per b or B: + or x
    };
    const Case cases[] = {
        {"three failures stop the user", "bfbfbfb", "+++x"},
        {"good ends count nothing", "bobobobo", "++++"},
        {"checks under way count: a burst gets no more than sequential guesses", "bbbbfb", "+++xx"},
        {"another user is not held back", "bfbfbfbB", "+++x+"},
        {"failures leave the window", "bfbfbfttttbtb", "+++x+"},
        {"a refused check records nothing", "bfbfbfbbbbtttttb", "+++xxxx+"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mvtest::ManualClock clock;
        Processor::UserGuesses guesses(3, 5min, &clock);
        std::string got;
        for (const char s : c.steps) {
            const int64_t user = std::isupper(static_cast<unsigned char>(s)) ? 2 : 1;
            switch (std::tolower(static_cast<unsigned char>(s))) {
                case 'b':
                    got += guesses.TryBegin(user) ? '+' : 'x';
                    break;
                case 'f':
                    guesses.End(user, true);
                    break;
                case 'o':
                    guesses.End(user, false);
                    break;
                case 't':
                    clock.Advance(1min);
                    break;
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(UserGuesses, ALimitOfNothingStillAllowsOneGuess) {
    Processor::UserGuesses guesses(0, 5min);
    EXPECT_EQ(guesses.limit(), 1u);
    EXPECT_TRUE(guesses.TryBegin(7));
    EXPECT_FALSE(guesses.TryBegin(7));
}

}  // namespace
