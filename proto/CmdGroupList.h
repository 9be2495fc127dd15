#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proto/CommandType.h"
#include "proto/Group.h"

// "group_list": a client's request (no body, not read) and the server's answer, the groups
// the user sees. Also the administration API's group list reply.
namespace Proto::GROUP_LIST {

struct Command {
    std::vector<Group> group_list;

    Command() = default;
    explicit Command(const std::vector<Group>& group_list) : group_list(group_list) {}

    // {"group_list":[G,...]}; the groups are written without their passwords.
    std::string Serialize() const;
    // Walks the value (array, object's member values, nothing for null, a lone value as one
    // element); every element must be an object holding "id". Groups are appended.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::GROUP_LIST
