#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "send_connect_to_conference": a member asks the server to call another user into a
// conference; the server passes the call on to that user.
namespace Proto::SEND_CONNECT_TO_CONFERENCE {

inline constexpr std::string_view TAG = "tag";
inline constexpr std::string_view CONNECTER_ID = "connecter_id";
inline constexpr std::string_view CONNECTER_CONNECTION_ID = "connecter_connection_id";
inline constexpr std::string_view FLAGS = "flags";

// connecter_connection_id standing for every connection of the user.
inline constexpr uint32_t kAllConnections = 0xFFFFFFFFu;

struct Command {
    std::string tag;
    int64_t connecter_id = 0;  // request: the user to call in; forwarded call: -1
    uint32_t connecter_connection_id = 0;
    uint32_t flags = 0;  // passed through unchanged

    Command() = default;
    Command(std::string_view tag, int64_t connecter_id, uint32_t connecter_connection_id,
            uint32_t flags)
        : tag(tag),
          connecter_id(connecter_id),
          connecter_connection_id(connecter_connection_id),
          flags(flags) {}

    // "tag", "connecter_id", "connecter_connection_id" always; "flags" when not 0.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h). A value
    // under the name that is not an object reads nothing.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::SEND_CONNECT_TO_CONFERENCE
