/*
 * Builds the server description and writes it as JSON. The constructor used decides which members
 * hold real values, and Serialize leaves out those still at their unset value, so one type serves
 * both the full and the public form.
 */
#include "api/ServerInfo.h"

#include "proto/JsonWriter.h"

namespace API::SERVER_INFO {

// The flag is stored as 1 or 0, so it cannot collide with kCryptUnset (255). The 32-bit counters
// widen to int64_t, which keeps even 4294967295 distinct from the unset value -1.
Command::Command(std::string_view company, std::string_view server_id, std::string_view address,
                 std::string_view admin_email, bool enabled_crypt, uint16_t command_port,
                 uint16_t first_av_port, uint16_t translators_count, uint32_t active_webrtc_peers,
                 uint32_t active_webrtc_publishers, uint32_t active_webrtc_subscribers,
                 uint32_t active_webrtc_audio_peers, uint32_t active_webrtc_video_peers,
                 uint32_t active_webrtc_conferences, std::string_view server_version,
                 std::string_view system)
    : company(company),
      server_id(server_id),
      address(address),
      admin_email(admin_email),
      enabled_crypt(enabled_crypt ? 1 : 0),
      command_port(command_port),
      first_av_port(first_av_port),
      translators_count(translators_count),
      active_webrtc_peers(active_webrtc_peers),
      active_webrtc_publishers(active_webrtc_publishers),
      active_webrtc_subscribers(active_webrtc_subscribers),
      active_webrtc_audio_peers(active_webrtc_audio_peers),
      active_webrtc_video_peers(active_webrtc_video_peers),
      active_webrtc_conferences(active_webrtc_conferences),
      server_version(server_version),
      system(system) {}

// The flag, ports and counters keep their defaults from the class, which is what makes Serialize
// skip them.
Command::Command(std::string_view company, std::string_view server_id, std::string_view address,
                 std::string_view admin_email, std::string_view server_version,
                 std::string_view system)
    : company(company),
      server_id(server_id),
      address(address),
      admin_email(admin_email),
      server_version(server_version),
      system(system) {}

std::string Command::Serialize() const {
    std::string out;
    // The writer is a named variable, unlike in the other records, because the chain is
    // interrupted by the condition on enabled_crypt.
    Proto::JsonWriter w(out);
    w.BeginObject()
        .Text(COMPANY, company)
        .OptText(SERVER_ID, server_id)
        .OptText(ADDRESS, address)
        .OptText(ADMIN_EMAIL, admin_email);
    if (enabled_crypt != kCryptUnset) w.Bit(ENABLED_CRYPT, enabled_crypt != 0);
    // Ports and translators_count count as unset at 0, but the counters at -1. An idle server in
    // the full form therefore still reports "active_webrtc_peers":0, while a port of 0 disappears.
    w.OptNumber(COMMAND_PORT, command_port)
        .OptNumber(FIRST_AV_PORT, first_av_port)
        .OptNumber(TRANSLATORS_COUNT, translators_count)
        .OptNumber(ACTIVE_WEBRTC_PEERS, active_webrtc_peers, kCounterUnset)
        .OptNumber(ACTIVE_WEBRTC_PUBLISHERS, active_webrtc_publishers, kCounterUnset)
        .OptNumber(ACTIVE_WEBRTC_SUBSCRIBERS, active_webrtc_subscribers, kCounterUnset)
        .OptNumber(ACTIVE_WEBRTC_AUDIO_PEERS, active_webrtc_audio_peers, kCounterUnset)
        .OptNumber(ACTIVE_WEBRTC_VIDEO_PEERS, active_webrtc_video_peers, kCounterUnset)
        .OptNumber(ACTIVE_WEBRTC_CONFERENCES, active_webrtc_conferences, kCounterUnset)
        .Text(SERVER_VERSION, server_version)
        .Text(SYSTEM, system)
        .EndObject();
    return out;
}

bool Command::Parse(std::string_view /*body*/) { return false; }

}  // namespace API::SERVER_INFO
