#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proto/CommandType.h"
#include "proto/Member.h"

// "change_member_state": the current state of one or more conference members. Server to
// client only; the reader serves the client end.
namespace Proto::CHANGE_MEMBER_STATE {

struct Command {
    std::vector<Member> member_list;

    Command() = default;
    explicit Command(const std::vector<Member>& members) : member_list(members) {}
    explicit Command(const Member& member) : member_list{member} {}

    // {"change_member_state":[<member>,...]}; an empty list gives [].
    std::string Serialize() const;
    // Appends one member per element (array elements, an object's values in key order; null
    // gives none); each must be an object with "id". False after a logged JSON syntax error;
    // other faults throw (proto/JsonReader.h).
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CHANGE_MEMBER_STATE
