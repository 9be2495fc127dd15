#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "contacts_update", client to server: put a user into, or take one out of, the client's own
// contact list.
namespace Proto::CONTACTS_UPDATE {

inline constexpr std::string_view ACTION = "action";
inline constexpr std::string_view CLIENT_ID = "client_id";

enum class Action : int32_t {
    Undefined = 0,
    Add = 1,
    Remove = 2,
};

struct Command {
    Action action = Action::Undefined;
    int64_t client_id = -1;  // the contact's user id; the handler refuses ids below 1

    Command() = default;
    Command(Action action, int64_t client_id) : action(action), client_id(client_id) {}

    // {"contacts_update":{"action":A,"client_id":C}}, both always, A unsigned.
    std::string Serialize() const;
    // "action" as a 32-bit number; "client_id" as a signed 64-bit id: -1 stays -1 and
    // 4294967301 stays 4294967301 (never cut to 32 bits), values outside the signed 64-bit
    // range are refused with a type error.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CONTACTS_UPDATE
