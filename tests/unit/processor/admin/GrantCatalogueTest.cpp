/*
 * Checks how grant masks are turned into JSON: one descriptor for a single bit, and one object of
 * named true/false flags for a conference or a member. The tests feed in masks and compare either
 * the exact text or the set of flags that came out true.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "processor/admin/GrantCatalogue.h"

namespace {

namespace G = Processor::GrantCatalogue;

// 0x300000 has bits 20 and 21 set and 0x100000 just bit 20, so bit 21 reads true, then false. Bit
// 33 wraps to 33 - 32 = 1, which is mask 0x2.
TEST(GrantCatalogue, GrantBitDescriptor) {
    EXPECT_EQ(G::MakeGrantBit("platform.admin", 21, 0x300000).dump(),
              R"({"bit":21,"enabled":true,"id":"platform.admin"})");
    EXPECT_EQ(G::MakeGrantBit("platform.admin", 21, 0x100000).dump(),
              R"({"bit":21,"enabled":false,"id":"platform.admin"})");
    // The bit number counts modulo 32.
    EXPECT_TRUE(G::MakeGrantBit("x", 33, 0x2)["enabled"].get<bool>());
}

// Every key is always there; each value is its own bit alone.
TEST(GrantCatalogue, ConferenceAndMemberFlags) {
    struct Case {
        const char* name;
        nlohmann::json doc;
        size_t keys;
        // Names must be in alphabetical order, because the JSON object is walked by sorted key and
        // not by bit number.
        std::vector<std::string> on;
    };
    const Case kCases[] = {
        {"conference 0", G::MakeConferenceGrantJson(0), 15, {}},
        {"conference bit 14 (unnamed)", G::MakeConferenceGrantJson(0x4000), 15, {}},
        {"conference deactivated", G::MakeConferenceGrantJson(0x100000), 15, {"deactivated"}},
        {"conference record + camera",
         G::MakeConferenceGrantJson(0x40 | 0x800),
         15,
         {"enable_camera_on_connect", "record_on_server"}},
        {"member bits 0-9 (unnamed)", G::MakeMemberGrantJson(0x3FF), 9, {}},
        {"member presenter + moderator",
         G::MakeMemberGrantJson(0x1400),
         9,
         {"moderator", "presenter"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The exact key count catches a flag that is left out instead of being written as false.
        ASSERT_EQ(c.doc.size(), c.keys);
        std::vector<std::string> on;
        for (const auto& [key, value] : c.doc.items()) {
            ASSERT_TRUE(value.is_boolean()) << key;
            if (value.get<bool>()) on.push_back(key);
        }
        EXPECT_EQ(on, c.on);
    }
    // With all 32 bits set every flag must be true; with the zero row this shows that no
    // conference flag is stuck at one value.
    const nlohmann::json all = G::MakeConferenceGrantJson(0xFFFFFFFF);
    ASSERT_EQ(all.size(), 15u);
    for (const auto& [key, value] : all.items()) {
        EXPECT_TRUE(value.get<bool>()) << key;
    }
    EXPECT_EQ(G::MakeMemberGrantJson(0).dump(),
              R"({"deaf":false,"deny_camera":false,"deny_microphone":false,"moderator":false,)"
              R"("ordinary":false,"presenter":false,"raised_hand":false,"readonly":false,)"
              R"("speaker":false})");
}

}  // namespace
