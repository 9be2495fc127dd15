#pragma once

#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "disconnect_from_conference": from a client, leave the current conference; from the
// server, the client is no longer in the conference. No members.
namespace Proto::DISCONNECT_FROM_CONFERENCE {

struct Command {
    // {"disconnect_from_conference":{}}
    std::string Serialize() const;
    // True exactly when the frame is a JSON object holding the command's key, whatever its
    // value; false (after a logged line for a syntax error) otherwise. Never throws.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::DISCONNECT_FROM_CONFERENCE
