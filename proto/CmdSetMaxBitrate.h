#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "set_max_bitrate": the highest bitrate at which the sending client wants to receive media,
// in the client applications' own unit; stored and forwarded unconverted.
namespace Proto::SET_MAX_BITRATE {

inline constexpr std::string_view BITRATE = "bitrate";

struct Command {
    uint32_t bitrate = 0;

    Command() = default;
    explicit Command(uint32_t bitrate) : bitrate(bitrate) {}

    // "bitrate" always written, 0 included.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h). A value
    // under the name that is not an object reads nothing.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::SET_MAX_BITRATE
