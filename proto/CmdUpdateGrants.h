#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "update_grants", server to client: the user's recomputed client grants word.
namespace Proto::UPDATE_GRANTS {

inline constexpr std::string_view GRANTS = "grants";

struct Command {
    uint32_t grants = 0;

    Command() = default;
    explicit Command(uint32_t grants) : grants(grants) {}

    // {"update_grants":{"grants":G}}, G unsigned, always written.
    std::string Serialize() const;
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::UPDATE_GRANTS
