#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "connect_response", server to client: the answer to a logon.
namespace Proto::CONNECT_RESPONSE {

inline constexpr std::string_view RESULT = "result";
inline constexpr std::string_view SERVER_VERSION = "server_version";
inline constexpr std::string_view ID = "id";
inline constexpr std::string_view CONNECTION_ID = "connection_id";
inline constexpr std::string_view NAME_ = "name";
inline constexpr std::string_view ACCESS_TOKEN = "access_token";
inline constexpr std::string_view REFRESH_TOKEN = "refresh_token";
inline constexpr std::string_view REDIRECT_URL = "redirect_url";
inline constexpr std::string_view SECURE_KEY = "secure_key";
inline constexpr std::string_view SERVER_NAME = "server_name";
inline constexpr std::string_view OPTIONS = "options";
inline constexpr std::string_view GRANTS = "grants";
inline constexpr std::string_view MAX_OUTPUT_BITRATE = "max_output_bitrate";
inline constexpr std::string_view RESTORE_STALE_SESSION = "restore_stale_session";
inline constexpr std::string_view RESET_MEDIA_TRANSPORT = "reset_media_transport";
inline constexpr std::string_view STALE_CONFERENCE_TAG = "stale_conference_tag";

enum class Result : int32_t {
    Undefined = 0,
    Success = 1,
    CredentialsError = 2,
    MustUpdate = 3,  // client version refused
    ServerError = 6,
    Banned = 7,
    AccountNotFound = 8,
};

struct Command {
    Result result = Result::Undefined;
    uint32_t server_version = 0;
    int64_t id = 0;
    int64_t connection_id = 0;
    std::string access_token;
    std::string refresh_token;
    std::string redirect_url;
    std::string name;
    std::string secure_key;
    std::string server_name;
    uint32_t options = 0;
    uint32_t grants = 0;
    uint32_t max_output_bitrate = 0;
    bool restore_stale_session = false;
    bool reset_media_transport = false;
    std::string stale_conference_tag;

    Command() = default;
    explicit Command(Result result) : result(result) {}
    Command(Result result, uint32_t server_version, int64_t id, int64_t connection_id,
            std::string_view access_token, std::string_view name, std::string_view redirect_url,
            std::string_view secure_key, std::string_view server_name, uint32_t options,
            uint32_t grants, uint32_t max_output_bitrate);

    // result, server_version, id, connection_id, [access_token], [refresh_token], name,
    // [redirect_url], [secure_key], [server_name], options, grants, max_output_bitrate, then the
    // flags as the JSON word true and [stale_conference_tag] only when set.
    std::string Serialize() const;
    // "result" is required (type error 304 when the value under the name is not an object,
    // out-of-range error 403 when missing); the flags take JSON booleans only.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CONNECT_RESPONSE
