/*
 * Pins the JSON form of a media address list in both directions. Writing is compared with exact
 * frames, and awkward strings make a full trip through Serialize and Parse. Reading starts from a
 * record that already holds one address, which shows that Parse adds to the list instead of
 * replacing it and what remains after a failed read.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "MediaCmdTestUtil.h"
#include "proto/CmdMediaAddressesList.h"

namespace cmd_media_addresses_list_test {

using Proto::MEDIA_ADDRESSES_LIST::Command;
using namespace MediaCmdTest;

TEST(CmdMediaAddressesListTest, Writing) {
    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        std::string expected;
    };
    const Case kCases[] = {
        {"empty", {}, R"({"media_addresses_list":[]})"},
        {"one empty text", {""}, R"({"media_addresses_list":[""]})"},
        {"pool of one",
         {"rtp://192.0.2.10:5060", "ws://192.0.2.10:443"},
         R"({"media_addresses_list":["rtp://192.0.2.10:5060","ws://192.0.2.10:443"]})"},
        {"pool of two",
         {"rtp://192.0.2.10:5060", "rtp://192.0.2.10:5061", "ws://192.0.2.10:443"},
         R"({"media_addresses_list":["rtp://192.0.2.10:5060","rtp://192.0.2.10:5061","ws://192.0.2.10:443"]})"},
        // A configured host can never break the frame.
        {"hostile host",
         {"rtp://a\"],\"x\\:1\n"},
         R"({"media_addresses_list":["rtp://a\"],\"x\\:1\n"]})"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Command(c.addresses).Serialize(), c.expected);
    }
}

TEST(CmdMediaAddressesListTest, AnyHostReadsBack) {
    // The explicit length 4 keeps the embedded NUL and the characters after it; built from the
    // bare literal, the string would end after "a".
    const Command awkward({Awkward(), "//", "\\/", "/\\", std::string("a\0b/", 4)});
    const std::string frame = awkward.Serialize();
    // Checked apart from Parse, so that a failure here points at the escaping done by Serialize
    // and not at the reader.
    EXPECT_TRUE(nlohmann::json::accept(frame)) << frame;
    Command back;
    ASSERT_TRUE(back.Parse(frame));
    EXPECT_EQ(back, awkward);
}

TEST(CmdMediaAddressesListTest, Reading) {
    struct Case {
        const char* frame;
        std::string outcome;
        std::vector<std::string> expected;
    };
    // A bare string counts as a list of one, while null and an empty array add nothing. An object
    // contributes its values in sorted key order, so b:"2", a:"1" gives "1" and then "2". Elements
    // are stored one at a time: ["a",5060] fails on the number, yet "a" has already been appended.
    const Case kCases[] = {
        {R"({"media_addresses_list":"rtp://192.0.2.10:5060"})",
         "ok",
         {"old", "rtp://192.0.2.10:5060"}},
        {R"({"media_addresses_list":null})", "ok", {"old"}},
        {R"({"media_addresses_list":[]})", "ok", {"old"}},
        {R"({"media_addresses_list":{"b":"2","a":"1"}})", "ok", {"old", "1", "2"}},
        {R"({"media_addresses_list":["a",5060]})", kString + "number", {"old", "a"}},
        {R"({"media_addresses_list":[5060]})", kString + "number", {"old"}},
        {R"({"other":[]})", "map::at", {"old"}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.frame);
        Command record({"old"});
        EXPECT_EQ(Outcome(record, c.frame), c.outcome);
        EXPECT_EQ(record.addresses, c.expected);
    }
}

}  // namespace
