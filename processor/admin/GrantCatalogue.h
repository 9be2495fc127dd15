#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "processor/logon/ClientGrants.h"

// How the administration API shows the three grant words by name. Output only: nothing parses
// these forms back.
namespace Processor::GrantCatalogue {

struct UserGrantBit {
    std::string_view id;
    uint32_t bit;
};

// The named bits of the user grant word, in the order the access policy lists them. Other bits
// have no name and are never shown.
inline constexpr std::array<UserGrantBit, 9> kUserGrantBits{{
    {"conferences.create", 0},
    {"transport.udp.deny", 4},
    {"transport.consolidator", 5},
    {"platform.owner", 20},
    {"platform.admin", 21},
    {"ai.access", 22},
    {"recordings.access", 23},
    {"groups.private.create", 24},
    {"groups.public.create", 25},
}};
static_assert(kGrantPlatformOwner == 1u << 20 && kGrantPlatformAdmin == 1u << 21);

// {"bit":bit,"enabled":<bit (mod 32) of grants>,"id":name}.
nlohmann::json MakeGrantBit(std::string_view name, uint32_t bit, uint32_t grants);
// An object with every named conference grant bit as a boolean, false ones included.
nlohmann::json MakeConferenceGrantJson(uint32_t grants);
// An object with every named member grant bit as a boolean, false ones included.
nlohmann::json MakeMemberGrantJson(uint32_t grants);

}  // namespace Processor::GrantCatalogue
