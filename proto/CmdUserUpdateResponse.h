#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CmdUserUpdateRequest.h"
#include "proto/CommandType.h"

// "user_update_response", server to client: the outcome of a user_update_request.
namespace Proto::USER_UPDATE_RESPONSE {

inline constexpr std::string_view ACTION = "action";
inline constexpr std::string_view RESULT = "result";
inline constexpr std::string_view USER_ID = "user_id";
inline constexpr std::string_view MESSAGE = "message";
inline constexpr std::string_view ACCESS_TOKEN = "access_token";
inline constexpr std::string_view REFRESH_TOKEN = "refresh_token";

enum class Result : int32_t {
    Undefined = 0,
    Success = 1,
    LoginExists = 3,
    RegistrationDisabled = 4,
    WrongPassword = 5,  // a change of password or login without the right current password
    Busy = 6,           // the request could not be taken now; the client may send it again
    TooLarge = 7,       // a field the server does not take: too long or with a NUL byte (the
                        // message names it)
    NotStored = 8,      // the change could not be written; nothing changed (the message says so)
};

struct Command {
    USER_UPDATE_REQUEST::Action action = USER_UPDATE_REQUEST::Action::Undefined;
    Result result = Result::Undefined;
    int64_t user_id = -1;  // -1: none, left out
    std::string message;
    // A change of one's own password ends every token issued before it: the session that made
    // it goes on with these (left out when empty).
    std::string access_token;
    std::string refresh_token;

    Command() = default;
    Command(USER_UPDATE_REQUEST::Action action, Result result, int64_t user_id,
            std::string_view message);

    // "action", "result" always; "user_id" unless -1; "message", "access_token" and
    // "refresh_token" when not empty.
    std::string Serialize() const;
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::USER_UPDATE_RESPONSE
