#pragma once

#include <cstdint>
#include <string_view>

// Wire names and numbers of the client protocol's commands, and the recognition of a frame's
// command from its raw text.
//
// Every command has a namespace of Proto named by its upper-case wire name, holding `NAME`
// (the wire name, which is also the envelope key of its frames) and `kCommandType` (its
// number); the command records add their `Command` struct and key constants to the same
// namespace.
namespace Proto {

// 0: the frame names no known command; 1 to 51: the commands below. No other value occurs.
using CommandType = std::uint32_t;

constexpr CommandType kUnknownCommand = 0;
constexpr CommandType kCommandCount = 51;

#define MV_PROTO_COMMAND(NS, WIRE, NUMBER)              \
    namespace NS {                                      \
    inline constexpr std::string_view NAME = WIRE;      \
    inline constexpr CommandType kCommandType = NUMBER; \
    }

MV_PROTO_COMMAND(USER_UPDATE_REQUEST, "user_update_request", 1)
MV_PROTO_COMMAND(USER_UPDATE_RESPONSE, "user_update_response", 2)
MV_PROTO_COMMAND(SSO_NEGOTIATE_REQUEST, "sso_negotiate_request", 3)
MV_PROTO_COMMAND(SSO_NEGOTIATE_RESPONSE, "sso_negotiate_response", 4)
MV_PROTO_COMMAND(CONNECT_REQUEST, "connect_request", 5)
MV_PROTO_COMMAND(CONNECT_RESPONSE, "connect_response", 6)
MV_PROTO_COMMAND(DISCONNECT, "disconnect", 7)
MV_PROTO_COMMAND(CHANGE_SERVER, "change_server", 8)
MV_PROTO_COMMAND(PING, "ping", 9)
MV_PROTO_COMMAND(SET_MAX_BITRATE, "set_max_bitrate", 10)
MV_PROTO_COMMAND(UPDATE_GRANTS, "update_grants", 11)
MV_PROTO_COMMAND(CONTACT_LIST, "contact_list", 12)
MV_PROTO_COMMAND(SEARCH_CONTACT, "search_contact", 13)
MV_PROTO_COMMAND(CONTACTS_UPDATE, "contacts_update", 14)
MV_PROTO_COMMAND(GROUP_LIST, "group_list", 15)
MV_PROTO_COMMAND(CONFERENCES_LIST, "conferences_list", 16)
MV_PROTO_COMMAND(DEVICE_PARAMS, "device_params", 17)
MV_PROTO_COMMAND(DEVICE_CONNECT, "device_connect", 18)
MV_PROTO_COMMAND(DEVICE_DISCONNECT, "device_disconnect", 19)
MV_PROTO_COMMAND(RENDERER_CONNECT, "renderer_connect", 20)
MV_PROTO_COMMAND(RENDERER_DISCONNECT, "renderer_disconnect", 21)
MV_PROTO_COMMAND(RESOLUTION_CHANGE, "resolution_change", 22)
MV_PROTO_COMMAND(MICROPHONE_ACTIVE, "microphone_active", 23)
MV_PROTO_COMMAND(CALL_REQUEST, "call_request", 24)
MV_PROTO_COMMAND(CALL_RESPONSE, "call_response", 25)
MV_PROTO_COMMAND(CONFERENCE_UPDATE_REQUEST, "conference_update_request", 26)
MV_PROTO_COMMAND(CONFERENCE_UPDATE_RESPONSE, "conference_update_response", 27)
MV_PROTO_COMMAND(CREATE_TEMP_CONFERENCE, "create_temp_conference", 28)
MV_PROTO_COMMAND(SEND_CONNECT_TO_CONFERENCE, "send_connect_to_conference", 29)
MV_PROTO_COMMAND(CONNECT_TO_CONFERENCE_REQUEST, "connect_to_conference_request", 30)
MV_PROTO_COMMAND(CONNECT_TO_CONFERENCE_RESPONSE, "connect_to_conference_response", 31)
MV_PROTO_COMMAND(DISCONNECT_FROM_CONFERENCE, "disconnect_from_conference", 32)
MV_PROTO_COMMAND(GROUP_UPDATE_REQUEST, "group_update_request", 33)
MV_PROTO_COMMAND(GROUP_UPDATE_RESPONSE, "group_update_response", 34)
MV_PROTO_COMMAND(CHANGE_CONTACT_STATE, "change_contact_state", 35)
MV_PROTO_COMMAND(TURN_SPEAKER, "turn_speaker", 36)
MV_PROTO_COMMAND(CHANGE_MEMBER_STATE, "change_member_state", 37)
MV_PROTO_COMMAND(MEMBER_ACTION, "member_action", 38)
MV_PROTO_COMMAND(WANT_SPEAK, "want_speak", 39)
MV_PROTO_COMMAND(SCHEDULE_CONNECT, "schedule_connect", 40)
MV_PROTO_COMMAND(DELIVERY_MESSAGES, "delivery_messages", 41)
MV_PROTO_COMMAND(LOAD_MESSAGES, "load_messages", 42)
MV_PROTO_COMMAND(DELIVERY_BLOBS, "delivery_blobs", 43)
MV_PROTO_COMMAND(LOAD_BLOBS, "load_blobs", 44)
MV_PROTO_COMMAND(REQUEST_MEDIA_ADDRESSES, "request_media_addresses", 45)
MV_PROTO_COMMAND(MEDIA_ADDRESSES_LIST, "media_addresses_list", 46)
MV_PROTO_COMMAND(WEBRTC_OFFER, "webrtc_offer", 47)
MV_PROTO_COMMAND(WEBRTC_ANSWER, "webrtc_answer", 48)
MV_PROTO_COMMAND(WEBRTC_ICE_CANDIDATE, "webrtc_ice_candidate", 49)
MV_PROTO_COMMAND(WEBRTC_ROUTES_REQUEST, "webrtc_routes_request", 50)
MV_PROTO_COMMAND(PUSH_SUBSCRIPTION_UPDATE, "push_subscription_update", 51)

#undef MV_PROTO_COMMAND

// The server's answer to "webrtc_routes_request": written, never received, so it has no
// number and GetCommandType never gives it.
namespace WEBRTC_ROUTES {
inline constexpr std::string_view NAME = "webrtc_routes";
}

// The command number of a frame, from its raw text: the first double-quoted token (quotes
// found byte by byte, escapes not interpreted, no JSON parsed), ASCII-lower-cased, compared
// whole against the 51 wire names. Any other text gives kUnknownCommand, never an error.
// Keeps no state and allocates nothing; callable from any thread.
CommandType GetCommandType(std::string_view frame) noexcept;

// The wire name of a command number, empty for 0 and for numbers above 51.
std::string_view GetCommandName(CommandType type) noexcept;

}  // namespace Proto
