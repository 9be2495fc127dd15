#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "microphone_active": a client reports microphone activity; the core relays the record
// unchanged to the clients of the sender's conference.
namespace Proto::MICROPHONE_ACTIVE {

inline constexpr std::string_view ACTIVE_TYPE = "active_type";
inline constexpr std::string_view DEVICE_ID = "device_id";
inline constexpr std::string_view CLIENT_ID = "client_id";

// Kind of activity; its values belong to the client applications and pass unchanged.
enum class ActiveType : int32_t {};

struct Command {
    ActiveType active_type{};
    uint32_t device_id = 0;
    int64_t client_id = 0;  // as the sender fills it; never checked against the sender

    Command() = default;
    Command(ActiveType active_type, uint32_t device_id, int64_t client_id)
        : active_type(active_type), device_id(device_id), client_id(client_id) {}

    // Every member always written, in the order above.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h). A value
    // under the name that is not an object reads nothing.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::MICROPHONE_ACTIVE
