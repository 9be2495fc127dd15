#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"
#include "proto/Member.h"

// "change_contact_state", server to client: a user went online or offline.
namespace Proto::CHANGE_CONTACT_STATE {

inline constexpr std::string_view ID = "id";
inline constexpr std::string_view STATE = "state";
inline constexpr std::string_view LAST_SEEN = "last_seen";

struct Command {
    int64_t id = 0;
    MemberState state = MemberState::Undefined;
    int64_t last_seen = 0;  // seconds since the Unix epoch; 0 or less: none, left out

    Command() = default;
    Command(int64_t id, MemberState state, int64_t last_seen)
        : id(id), state(state), last_seen(last_seen) {}

    // "id" and "state" always, "last_seen" when above 0.
    std::string Serialize() const;
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CHANGE_CONTACT_STATE
