#include "processor/logon/PasswordCheckShares.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Processor::PasswordCheckShares;

// Logons arrive in order (S: from an address that has been guessing, C: from one that has not,
// -: a waiting check starts and gives its place back); each is taken or refused.
TEST(PasswordCheckShares, GuessingAddressesGetOnlyTheOpenShare) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::size_t reserved;
        std::string arrivals;
        std::string expected;  // per arrival: + taken, x refused, . a place given back
    };
    const Case cases[] = {
        {"a flood of guesses stops at the open share; clean logons still get in", 4, 2,
         "SSSCC", "++x++"},
        {"clean logons may fill the whole queue", 4, 2, "CCCCC", "++++x"},
        {"clean logons first leave the guesses nothing", 4, 2, "CCSS", "++xx"},
        {"a place given back is taken again", 4, 2, "SS-SC", "++.++"},
        {"no reserve: the first come take everything", 4, 0, "SSSSC", "++++x"},
        {"a reserve of the whole queue keeps one place for guesses", 2, 2, "SSC", "+x+"},
        {"a queue of one", 1, 0, "SC", "+x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PasswordCheckShares shares(c.capacity, c.reserved);
        std::string got;
        for (const char a : c.arrivals) {
            if (a == '-') {
                shares.Give();
                got += '.';
            } else {
                got += shares.TryTake(a == 'S') ? '+' : 'x';
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(PasswordCheckShares, HalfOfTheQueueIsReserved) {
    EXPECT_EQ(Processor::password_check_reserve(64), 32u);
    EXPECT_EQ(Processor::password_check_reserve(5), 2u);
    EXPECT_EQ(Processor::password_check_reserve(1), 0u);
}

}  // namespace
