#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "schedule_connect": from the server, an invitation to join a conference now; from a client,
// with decline set, the refusal of such an invitation.
namespace Proto::SCHEDULE_CONNECT {

inline constexpr std::string_view TAG = "tag";
inline constexpr std::string_view NAME_ = "name";
inline constexpr std::string_view TIME_LIMIT = "time_limit";
inline constexpr std::string_view DECLINE = "decline";

struct Command {
    std::string tag;
    std::string name;
    uint64_t time_limit = 0;  // 0 when the invitation comes from a join
    bool decline = false;

    Command() = default;
    Command(std::string_view tag, std::string_view name, uint64_t time_limit)
        : tag(tag), name(name), time_limit(time_limit) {}

    // "tag", "name", "time_limit" always; "decline":true only when set.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h).
    // "decline" must be a JSON boolean. A value under the name that is not an object reads
    // nothing.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::SCHEDULE_CONNECT
