#pragma once

#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "create_temp_conference": a client proposes a tag for a temporary conference; the server
// confirms it with the same command.
namespace Proto::CREATE_TEMP_CONFERENCE {

inline constexpr std::string_view TAG = "tag";

struct Command {
    std::string tag;

    Command() = default;
    explicit Command(std::string_view tag) : tag(tag) {}

    // "tag" always, also when empty.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h). A value
    // under the name that is not an object reads nothing.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CREATE_TEMP_CONFERENCE
