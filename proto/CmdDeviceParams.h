#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"
#include "proto/MediaTypes.h"

// "device_params": a client asks for a device id and an RTP SSRC for one capture device; the
// answer carries both and echoes everything else.
namespace Proto::DEVICE_PARAMS {

inline constexpr std::string_view ID = "id";
inline constexpr std::string_view SSRC = "ssrc";
inline constexpr std::string_view DEVICE_TYPE = "device_type";
inline constexpr std::string_view ORD = "ord";
inline constexpr std::string_view NAME_ = "name";
inline constexpr std::string_view METADATA = "metadata";
inline constexpr std::string_view RESOLUTION = "resolution";
inline constexpr std::string_view COLOR_SPACE = "color_space";

struct Command {
    uint32_t id = 0;    // answer: the allocated device id; ignored in a request
    uint32_t ssrc = 0;  // answer: the allocated SSRC; ignored in a request
    DeviceType device_type = DeviceType::Undefined;
    uint32_t ord = 0;  // the client's ordinal of the device
    std::string name;
    std::string metadata;
    uint32_t resolution = 0;  // packed (height << 16) | width
    Video::ColorSpace color_space = Video::kDefaultColorSpace;

    Command() = default;
    Command(uint32_t id, uint32_t ssrc, DeviceType device_type, uint32_t ord, std::string_view name,
            std::string_view metadata, uint32_t resolution, Video::ColorSpace color_space)
        : id(id),
          ssrc(ssrc),
          device_type(device_type),
          ord(ord),
          name(name),
          metadata(metadata),
          resolution(resolution),
          color_space(color_space) {}

    // Every member always written; "resolution" unsigned.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h). No key
    // is required; a value under the name that is not an object reads nothing.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::DEVICE_PARAMS
