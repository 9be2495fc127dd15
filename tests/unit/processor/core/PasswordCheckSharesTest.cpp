#include "processor/core/PasswordCheckShares.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Processor::PasswordCheckShares;

// Checks arrive in order (S: a logon from an address that has been guessing, C: a logon from
// one that has not, R: a logged-on user's request; -: a waiting logon's check starts and gives
// its place back, =: a request's does); each is taken or refused.
TEST(PasswordCheckShares, EachKindOfCheckGetsOnlyItsShare) {
    struct Case {
        const char* name;
        std::size_t capacity;
        std::size_t reserved;
        std::size_t requests;
        std::string arrivals;
        std::string expected;  // per arrival: + taken, x refused, . a place given back
    };
    const Case cases[] = {
        {"a flood of guesses stops at the open share; clean logons still get in", 4, 2, 1, "SSSCC",
         "++x++"},
        {"clean logons may fill the whole queue", 4, 2, 1, "CCCCC", "++++x"},
        {"clean logons first leave the guesses nothing", 4, 2, 1, "CCSS", "++xx"},
        {"a place given back is taken again", 4, 2, 1, "SS-SC", "++.++"},
        {"no reserve: the first come take everything", 4, 0, 1, "SSSSC", "++++x"},
        {"a reserve of the whole queue keeps one place for guesses", 2, 2, 1, "SSC", "+x+"},
        {"a queue of one", 1, 0, 1, "SC", "+x"},
        {"a flood of requests stops at their share; every logon place stays free", 4, 2, 2,
         "RRRRSSCC", "++xx++++"},
        {"logons that fill their places leave the requests theirs", 4, 2, 2, "CCCCCRRR",
         "++++x++x"},
        {"a request's place given back is taken again, never by a logon", 1, 0, 1, "RR=RCC",
         "+x.++x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PasswordCheckShares shares(c.capacity, c.reserved, c.requests);
        std::string got;
        for (const char a : c.arrivals) {
            if (a == '-') {
                shares.Give();
                got += '.';
            } else if (a == '=') {
                shares.GiveRequest();
                got += '.';
            } else if (a == 'R') {
                got += shares.TryTakeRequest() ? '+' : 'x';
            } else {
                got += shares.TryTake(a == 'S') ? '+' : 'x';
            }
        }
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(shares.places(), c.capacity + c.requests);
    }
}

TEST(PasswordCheckShares, HalfOfTheLogonPlacesAreReservedAndRequestsGetAQuarterMore) {
    struct Case {
        std::size_t capacity, reserved, requests;
    };
    const Case cases[] = {{64, 32, 16}, {5, 2, 1}, {1, 0, 1}, {4096, 2048, 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        EXPECT_EQ(Processor::password_check_reserve(c.capacity), c.reserved);
        EXPECT_EQ(Processor::password_check_request_places(c.capacity), c.requests);
    }
}

}  // namespace
