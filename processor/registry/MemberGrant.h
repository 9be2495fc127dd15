#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace Processor {

// Bits of a conference participant's grants word. Bits 18 to 24 are runtime state of a
// connected session: they survive a grant change and a repeated admission, and are never
// stored in member entries. Other bits pass through unchanged.
struct MemberGrant {
    static constexpr uint32_t presenter = 0x400;
    static constexpr uint32_t speaker = 0x800;
    static constexpr uint32_t moderator = 0x1000;
    static constexpr uint32_t ordinary = 0x2000;
    static constexpr uint32_t readonly = 0x4000;
    static constexpr uint32_t deaf = 0x8000;
    static constexpr uint32_t deny_microphone = 0x10000;
    static constexpr uint32_t deny_camera = 0x20000;
    static constexpr uint32_t raised_hand = 0x40000;
    static constexpr uint32_t reaction_1 = 0x80000;
    static constexpr uint32_t reaction_2 = 0x100000;
    static constexpr uint32_t reaction_3 = 0x200000;
    static constexpr uint32_t reaction_4 = 0x400000;
    static constexpr uint32_t reaction_5 = 0x800000;
    static constexpr uint32_t music_mode = 0x1000000;
    // Set at a join for a user holding kGrantTransportConsolidator; carried to clients.
    static constexpr uint32_t transport_consolidator = 0x80000000;

    static constexpr uint32_t kReactions =
        reaction_1 | reaction_2 | reaction_3 | reaction_4 | reaction_5;
    static constexpr uint32_t kRuntime = raised_hand | kReactions | music_mode;  // 0x01FC0000

    // The bit of a reaction status (1 to 5); 0 for no reaction and any other value.
    static constexpr uint32_t ReactionBit(uint8_t status) {
        return status >= 1 && status <= 5 ? (raised_hand << status) : 0;
    }

    // Names under which administrators see bits 10 to 18, as true/false values.
    static constexpr std::array<std::pair<std::string_view, uint32_t>, 9> kNames{{
        {"presenter", presenter},
        {"speaker", speaker},
        {"moderator", moderator},
        {"ordinary", ordinary},
        {"readonly", readonly},
        {"deaf", deaf},
        {"deny_microphone", deny_microphone},
        {"deny_camera", deny_camera},
        {"raised_hand", raised_hand},
    }};
};

}  // namespace Processor
