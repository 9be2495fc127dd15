/*
 * Defines the permission and behaviour flags of a conference as single-bit masks, plus a constexpr
 * table that pairs each mask with its text name. Masks combine with OR into one 32-bit word and
 * are tested with AND, so each must stay a distinct power of two. Code that turns a word into
 * named true/false values, or back, can walk the table instead of naming the flags one by one. A
 * new flag therefore needs a constant, a table row and a larger array size: a size raised without
 * a row leaves an entry with an empty name and mask 0.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace Processor {

// Bits of a conference's grants word. The registries store it uninterpreted; the conference and
// device handlers decide what each bit permits. Unlisted bits are unassigned.
struct ConferenceGrant {
    // For example, this bit with record_on_server gives 0x1 | 0x40 = 0x41.
    static constexpr uint32_t deny_turn_speak = 0x1;
    static constexpr uint32_t disable_microphone_if_no_speak = 0x2;
    static constexpr uint32_t disable_camera_if_no_speak = 0x4;
    static constexpr uint32_t dont_ask_turn_devices = 0x8;
    static constexpr uint32_t auto_connect = 0x10;
    static constexpr uint32_t disable_speaker_change = 0x20;
    static constexpr uint32_t record_on_server = 0x40;
    static constexpr uint32_t deny_turn_microphone = 0x80;
    static constexpr uint32_t deny_turn_camera = 0x100;
    static constexpr uint32_t deny_record = 0x200;
    static constexpr uint32_t deny_self_connect_members = 0x400;
    static constexpr uint32_t enable_camera_on_connect = 0x800;
    static constexpr uint32_t enable_microphone_on_connect = 0x1000;
    static constexpr uint32_t deny_turn_music_mode = 0x2000;
    // Bit 20, set apart from the run above that ends at bit 13 (0x2000); bits 14 to 19 lie between
    // them.
    static constexpr uint32_t deactivated = 0x100000;

    // Names under which administrators see each bit, as true/false values.
    static constexpr std::array<std::pair<std::string_view, uint32_t>, 15> kNames{{
        {"deny_turn_speak", deny_turn_speak},
        {"disable_microphone_if_no_speak", disable_microphone_if_no_speak},
        {"disable_camera_if_no_speak", disable_camera_if_no_speak},
        {"dont_ask_turn_devices", dont_ask_turn_devices},
        {"auto_connect", auto_connect},
        {"disable_speaker_change", disable_speaker_change},
        {"record_on_server", record_on_server},
        {"deny_turn_microphone", deny_turn_microphone},
        {"deny_turn_camera", deny_turn_camera},
        {"deny_record", deny_record},
        {"deny_self_connect_members", deny_self_connect_members},
        {"enable_camera_on_connect", enable_camera_on_connect},
        {"enable_microphone_on_connect", enable_microphone_on_connect},
        {"deny_turn_music_mode", deny_turn_music_mode},
        {"deactivated", deactivated},
    }};
};

}  // namespace Processor
