#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "proto/CommandType.h"
#include "proto/Conference.h"

// "conferences_list": from a client, a request without a body; from the server, the
// conferences the user sees (or one edited or deleted conference).
namespace Proto::CONFERENCES_LIST {

struct Command {
    std::vector<Conference> conference_list;

    Command() = default;
    explicit Command(const std::vector<Conference>& conferences) : conference_list(conferences) {}

    // {"conferences_list":[<conference>,...]}; an empty list gives [].
    std::string Serialize() const;
    // Appends one conference per element (array elements, an object's values in key order;
    // null gives none); each must be an object read by Conference::Parse. False after a
    // logged JSON syntax error; other faults throw (proto/JsonReader.h).
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CONFERENCES_LIST
