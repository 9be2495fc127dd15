#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The description of the server that the administration API and the partner integration serve:
// the full form for administrators, the public form (texts only) for everyone else. Written
// only; members holding their unset value are left out, except the three texts that every
// description carries ("company", "server_version", "system").
namespace API::SERVER_INFO {

inline constexpr std::string_view COMPANY = "company";
inline constexpr std::string_view SERVER_ID = "server_id";
inline constexpr std::string_view ADDRESS = "address";
inline constexpr std::string_view ADMIN_EMAIL = "admin_email";
inline constexpr std::string_view ENABLED_CRYPT = "enabled_crypt";
inline constexpr std::string_view COMMAND_PORT = "command_port";
inline constexpr std::string_view FIRST_AV_PORT = "first_av_port";
inline constexpr std::string_view TRANSLATORS_COUNT = "translators_count";
inline constexpr std::string_view ACTIVE_WEBRTC_PEERS = "active_webrtc_peers";
inline constexpr std::string_view ACTIVE_WEBRTC_PUBLISHERS = "active_webrtc_publishers";
inline constexpr std::string_view ACTIVE_WEBRTC_SUBSCRIBERS = "active_webrtc_subscribers";
inline constexpr std::string_view ACTIVE_WEBRTC_AUDIO_PEERS = "active_webrtc_audio_peers";
inline constexpr std::string_view ACTIVE_WEBRTC_VIDEO_PEERS = "active_webrtc_video_peers";
inline constexpr std::string_view ACTIVE_WEBRTC_CONFERENCES = "active_webrtc_conferences";
inline constexpr std::string_view SERVER_VERSION = "server_version";
inline constexpr std::string_view SYSTEM = "system";

inline constexpr uint8_t kCryptUnset = 255;
inline constexpr int64_t kCounterUnset = -1;

struct Command {
    std::string company;  // always written
    std::string server_id;
    std::string address;
    std::string admin_email;
    uint8_t enabled_crypt = kCryptUnset;  // 255 not given, else written as 1 (not 0) or 0
    uint16_t command_port = 0;
    uint16_t first_av_port = 0;
    uint16_t translators_count = 0;
    int64_t active_webrtc_peers = kCounterUnset;
    int64_t active_webrtc_publishers = kCounterUnset;
    int64_t active_webrtc_subscribers = kCounterUnset;
    int64_t active_webrtc_audio_peers = kCounterUnset;
    int64_t active_webrtc_video_peers = kCounterUnset;
    int64_t active_webrtc_conferences = kCounterUnset;
    std::string server_version;  // always written
    std::string system;          // always written

    Command() = default;
    // The full form: every member set.
    Command(std::string_view company, std::string_view server_id, std::string_view address,
            std::string_view admin_email, bool enabled_crypt, uint16_t command_port,
            uint16_t first_av_port, uint16_t translators_count, uint32_t active_webrtc_peers,
            uint32_t active_webrtc_publishers, uint32_t active_webrtc_subscribers,
            uint32_t active_webrtc_audio_peers, uint32_t active_webrtc_video_peers,
            uint32_t active_webrtc_conferences, std::string_view server_version,
            std::string_view system);
    // The public form: texts only.
    Command(std::string_view company, std::string_view server_id, std::string_view address,
            std::string_view admin_email, std::string_view server_version, std::string_view system);

    std::string Serialize() const;
    // The description is written only: reads nothing and returns false for every input.
    bool Parse(std::string_view body);

    bool operator==(const Command&) const = default;
};

}  // namespace API::SERVER_INFO
