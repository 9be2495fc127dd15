#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/AvatarHashes.h"
#include "proto/CommandType.h"

// "connect_request", client to server: the logon of a WebSocket connection.
namespace Proto::CONNECT_REQUEST {

inline constexpr std::string_view CLIENT_TYPE = "client_type";
inline constexpr std::string_view CHANNEL_TYPE = "channel_type";
inline constexpr std::string_view CLIENT_VERSION = "client_version";
inline constexpr std::string_view SYSTEM = "system";
inline constexpr std::string_view LOGIN = "login";
inline constexpr std::string_view PASSWORD = "password";
inline constexpr std::string_view ACCESS_TOKEN = "access_token";
inline constexpr std::string_view CONTROL_INSTANCE_ID = "control_instance_id";
inline constexpr std::string_view AVATAR_HASHES = "avatar_hashes";

// The kind of client: carried, never tested by the server.
enum class ClientType : int32_t { Undefined = 0 };

// Which channel the connection is; any other value gets no logon and no answer.
enum class ChannelType : int32_t {
    Control = 0,  // the command channel: password, access token or single sign-on
    Media = 1,    // WebSocket media: access token only
    Blob = 2,     // blob channel: access token only
};

struct Command {
    ClientType client_type = ClientType::Undefined;
    ChannelType channel_type = ChannelType::Control;
    uint32_t client_version = 0;  // build number; 0: not given
    std::string system;
    std::string login;
    std::string password;  // never logged
    std::string access_token;
    std::string control_instance_id;
    AvatarHashes avatar_hashes;  // at most 10000 entries when read from a frame

    Command() = default;
    Command(ClientType client_type, ChannelType channel_type, uint32_t client_version,
            std::string_view system, std::string_view login, std::string_view password,
            std::string_view access_token, std::string_view control_instance_id);

    // Every member only when not 0 / not empty: {"connect_request":{}} for a default record.
    std::string Serialize() const;
    // False after a JSON syntax error (logged without the frame's text); throws the type and
    // envelope errors of proto/JsonReader.h. Nothing in "avatar_hashes" is an error.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CONNECT_REQUEST
