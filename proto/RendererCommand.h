#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Proto {

// Keys of "renderer_connect" and "renderer_disconnect".
namespace RendererKeys {
inline constexpr std::string_view DEVICE_ID = "device_id";
inline constexpr std::string_view SSRC = "ssrc";
}  // namespace RendererKeys

// The record of "renderer_connect" and "renderer_disconnect", which differ only in their wire
// name: capture device device_id and renderer SSRC ssrc. Each command derives its own Command
// from it (proto/CmdRendererConnect.h, proto/CmdRendererDisconnect.h); the two are
// instantiated in RendererCommand.cpp.
template <const std::string_view& Name>
struct RendererCommand {
    uint32_t device_id = 0;
    uint32_t ssrc = 0;

    RendererCommand() = default;
    RendererCommand(uint32_t device_id, uint32_t ssrc) : device_id(device_id), ssrc(ssrc) {}

    // Both members always written, 0 included.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h). A value
    // under the name that is not an object reads nothing.
    bool Parse(std::string_view frame);

    bool operator==(const RendererCommand&) const = default;
};

}  // namespace Proto
