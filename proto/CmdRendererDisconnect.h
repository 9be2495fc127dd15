#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "renderer_disconnect": stop receiving the stream of capture device device_id on the renderer SSRC
// ssrc.
namespace Proto::RENDERER_DISCONNECT {

inline constexpr std::string_view DEVICE_ID = "device_id";
inline constexpr std::string_view SSRC = "ssrc";

struct Command {
    uint32_t device_id = 0;
    uint32_t ssrc = 0;

    Command() = default;
    Command(uint32_t device_id, uint32_t ssrc) : device_id(device_id), ssrc(ssrc) {}

    // Both members always written, 0 included.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h). A value
    // under the name that is not an object reads nothing.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::RENDERER_DISCONNECT
