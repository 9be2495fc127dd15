#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "resolution_change": the sender's capture device id now sends at resolution, packed (height <<
// 16) | width as Video::ResolutionValues. Relayed unchanged to the sender's conference.
namespace Proto::RESOLUTION_CHANGE {

inline constexpr std::string_view ID = "id";
inline constexpr std::string_view RESOLUTION = "resolution";

struct Command {
    uint32_t id = 0;
    uint32_t resolution = 0;

    Command() = default;
    Command(uint32_t id, uint32_t resolution) : id(id), resolution(resolution) {}

    // Both members always written, 0 included.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h). A value
    // under the name that is not an object reads nothing.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::RESOLUTION_CHANGE
