#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"
#include "proto/Group.h"

// "group_update_request", client to server: create a limited invite group, or join a group by
// tag and password.
namespace Proto::GROUP_UPDATE_REQUEST {

inline constexpr std::string_view ACTION = "action";
inline constexpr std::string_view GROUP = "group";

enum class Action : int32_t {
    Undefined = 0,
    Create = 1,  // from the group's name, tag and password
    Join = 4,    // the group of the given tag, with its password
};

struct Command {
    Action action = Action::Undefined;
    Group group;  // password read from the client; never logged

    Command() = default;
    Command(Action action, const Group& group) : action(action), group(group) {}

    // {"group_update_request":{"action":A,"group":G}}, both always; G carries the password
    // (this is the client's side of the exchange).
    std::string Serialize() const;
    // The value under the name must be an object (type error 304); "action" optional;
    // "group" required (out-of-range error 403) and an object holding "id" (map::at).
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::GROUP_UPDATE_REQUEST
