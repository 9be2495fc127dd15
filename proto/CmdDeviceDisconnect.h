#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"
#include "proto/MediaTypes.h"

// "device_disconnect": a client withdraws a capture device; the server tells the conference.
namespace Proto::DEVICE_DISCONNECT {

inline constexpr std::string_view TYPE = "type";
inline constexpr std::string_view DEVICE_ID = "device_id";
inline constexpr std::string_view CLIENT_ID = "client_id";

struct Command {
    DeviceType type = DeviceType::Undefined;
    uint32_t device_id = 0;
    int64_t client_id = 0;  // user id of the device's owner

    Command() = default;
    Command(DeviceType type, uint32_t device_id, int64_t client_id)
        : type(type), device_id(device_id), client_id(client_id) {}

    // All three members always written.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h). No key
    // is required; a value under the name that is not an object reads nothing.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::DEVICE_DISCONNECT
