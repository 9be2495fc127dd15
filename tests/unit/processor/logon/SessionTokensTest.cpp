#include "processor/logon/SessionTokens.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Processor;

// The record is process-wide: each case uses tokens of its own.
TEST(SessionTokensTest, RemembersTheNewestOnly) {
    SessionTokens::Remember("st-first");
    for (size_t i = 0; i < SessionTokens::kCapacity; ++i) {
        SessionTokens::Remember("st-filler-" + std::to_string(i));
    }
    SessionTokens::Remember("st-last");
    struct Case {
        const char* name;
        std::string token;
        bool issued;
    };
    const Case kCases[] = {
        {"newest", "st-last", true},
        {"one of the kept", "st-filler-" + std::to_string(SessionTokens::kCapacity - 2), true},
        {"pushed out by newer ones", "st-first", false},
        {"never issued", "st-guess", false},
        {"a prefix of an issued one", "st-las", false},
        {"empty", "", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SessionTokens::WasIssued(c.token), c.issued);
    }
}

TEST(SessionTokensTest, RememberingTwiceKeepsOneSlot) {
    SessionTokens::Remember("st-twice");
    SessionTokens::Remember("st-twice");
    for (size_t i = 0; i + 1 < SessionTokens::kCapacity; ++i) {
        SessionTokens::Remember("st-more-" + std::to_string(i));
    }
    EXPECT_TRUE(SessionTokens::WasIssued("st-twice"));
}

}  // namespace
