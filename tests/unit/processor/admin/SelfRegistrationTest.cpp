#include <gtest/gtest.h>

#include <string>

#include "processor/admin/SelfRegistration.h"

namespace {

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

}  // namespace
