/*
 * Checks the lookup that turns a raw frame into a command number without parsing it as JSON. The
 * first quoted text decides: it is compared as a whole with the known names, ignoring ASCII case,
 * and anything else gives 0. One test runs through the full name table in both directions, the
 * other pins down the edges of the rule with odd frames.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "proto/CommandType.h"

namespace command_type_test {

using Proto::GetCommandType;

// Numbers run from 1 to 51 without a gap. A new command needs a row here, and the check below that
// 52 has no name has to move with it.
const std::pair<std::string_view, Proto::CommandType> kAllNames[] = {
    {"user_update_request", 1},
    {"user_update_response", 2},
    {"sso_negotiate_request", 3},
    {"sso_negotiate_response", 4},
    {"connect_request", 5},
    {"connect_response", 6},
    {"disconnect", 7},
    {"change_server", 8},
    {"ping", 9},
    {"set_max_bitrate", 10},
    {"update_grants", 11},
    {"contact_list", 12},
    {"search_contact", 13},
    {"contacts_update", 14},
    {"group_list", 15},
    {"conferences_list", 16},
    {"device_params", 17},
    {"device_connect", 18},
    {"device_disconnect", 19},
    {"renderer_connect", 20},
    {"renderer_disconnect", 21},
    {"resolution_change", 22},
    {"microphone_active", 23},
    {"call_request", 24},
    {"call_response", 25},
    {"conference_update_request", 26},
    {"conference_update_response", 27},
    {"create_temp_conference", 28},
    {"send_connect_to_conference", 29},
    {"connect_to_conference_request", 30},
    {"connect_to_conference_response", 31},
    {"disconnect_from_conference", 32},
    {"group_update_request", 33},
    {"group_update_response", 34},
    {"change_contact_state", 35},
    {"turn_speaker", 36},
    {"change_member_state", 37},
    {"member_action", 38},
    {"want_speak", 39},
    {"schedule_connect", 40},
    {"delivery_messages", 41},
    {"load_messages", 42},
    {"delivery_blobs", 43},
    {"load_blobs", 44},
    {"request_media_addresses", 45},
    {"media_addresses_list", 46},
    {"webrtc_offer", 47},
    {"webrtc_answer", 48},
    {"webrtc_ice_candidate", 49},
    {"webrtc_routes_request", 50},
    {"push_subscription_update", 51},
};

std::string Upper(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, and plain char may be signed.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

TEST(CommandTypeTest, EveryNameGivesItsNumberInAnyCase) {
    // Stops at once when the table and the library disagree on the count, since the loop alone
    // would not notice a command that has no row.
    ASSERT_EQ(std::size(kAllNames), Proto::kCommandCount);
    for (const auto& [name, number] : kAllNames) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(GetCommandType("{\"" + std::string(name) + "\":{}}"), number);
        EXPECT_EQ(GetCommandType("{\"" + Upper(name) + "\":{}}"), number);
        // The quoted name is enough by itself; no braces or body are needed.
        EXPECT_EQ(GetCommandType("\"" + std::string(name) + "\""), number);
        EXPECT_EQ(Proto::GetCommandName(number), name);
    }
    EXPECT_EQ(Proto::CONNECT_REQUEST::NAME, "connect_request");
    EXPECT_EQ(Proto::CONNECT_REQUEST::kCommandType, 5u);
    // This name differs from "webrtc_routes_request", which has number 50. As a frame name,
    // "webrtc_routes" gives 0.
    EXPECT_EQ(Proto::WEBRTC_ROUTES::NAME, "webrtc_routes");
    EXPECT_EQ(Proto::GetCommandName(0), "");
    EXPECT_EQ(Proto::GetCommandName(52), "");
}

TEST(CommandTypeTest, RecognitionRule) {
    struct Case {
        const char* name;
        std::string frame;
        Proto::CommandType expected;
    };
    const Case kCases[] = {
        {"empty frame", "", 0},
        {"empty object", "{}", 0},
        {"no quote at all", "ping", 0},
        {"only quote is last byte", "{ping\"", 0},
        {"quoted text never closed", "{\"ping:{}}", 0},
        {"plain", "{\"ping\":{}}", 9},
        {"capitals", "{\"PING\":{}}", 9},
        {"mixed case", "{\"Ping\":{}}", 9},
        {"leading blank and spacing", " { \"ping\" : { } }", 9},
        {"pretty printed", "{\n  \"ping\": {\n  }\n}\n", 9},
        {"prefix of a name", "{\"pin\":{}}", 0},
        {"longer than a name", "{\"ping2\":{}}", 0},
        {"disconnect", "{\"disconnect\":{}}", 7},
        {"disconnect_from_conference", "{\"disconnect_from_conference\":{}}", 32},
        {"connect_request", "{\"connect_request\":{}}", 5},
        {"connect_to_conference_request", "{\"connect_to_conference_request\":{}}", 30},
        {"empty token", "{\"\":{\"ping\":{}}}", 0},
        {"webrtc_routes has no number", "{\"webrtc_routes\":{}}", 0},
        {"diagnostic frame", "{\"client_diag_hello\":{}}", 0},
        {"capitalised connect_request", "{\"CONNECT_REQUEST\":{\"login\":\"a\"}}", 5},
        {"first quoted text decides", "{\"type\":\"ping\"}", 0},
        {"not JSON after the name", "\"ping\" garbage ][", 9},
        {"escape not interpreted", "{\"pi\\\"ng\":{}}", 0},
        {"name then escaped quote", "{\"ping\\\":{}}", 0},
        {"longer than every name", "{\"" + std::string(200, 'a') + "\":{}}", 0},
        {"non-ASCII byte not folded", "{\"p\xC4\xB1ng\":{}}", 0},
        {"NUL inside", std::string("{\"pi\0ng\":{}}", 11), 0},
        {"array frame", "[\"ping\"]", 9},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetCommandType(c.frame), c.expected);
    }
}

}  // namespace
