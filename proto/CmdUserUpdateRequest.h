#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "user_update_request", client to server: register a user, or change the session's own
// profile.
namespace Proto::USER_UPDATE_REQUEST {

inline constexpr std::string_view ACTION = "action";
inline constexpr std::string_view ID = "id";
inline constexpr std::string_view NAME_ = "name";
inline constexpr std::string_view AVATAR = "avatar";
inline constexpr std::string_view POSITION = "position";
inline constexpr std::string_view PHONE = "phone";
inline constexpr std::string_view EMAIL = "email";
inline constexpr std::string_view BIO = "bio";
inline constexpr std::string_view BIRTH_DATE = "birth_date";
inline constexpr std::string_view GENDER = "gender";
inline constexpr std::string_view DIGITAL_FOOTPRINT = "digital_footprint";
inline constexpr std::string_view LOGIN = "login";
inline constexpr std::string_view PASSWORD = "password";
inline constexpr std::string_view CURRENT_PASSWORD = "current_password";

enum class Action : int32_t {
    Undefined = 0,
    Register = 1,    // create a user from name, login and password
    ChangeMeta = 2,  // change the session's own user
};

struct Command {
    Action action = Action::Undefined;
    int64_t id = 0;  // only echoed in the answer
    std::string name;
    std::string avatar;
    std::string position;
    std::string phone;
    std::string email;
    std::string bio;
    std::string birth_date;
    std::string gender;
    std::string digital_footprint;
    std::string login;
    std::string password;  // new password in clear; never logged
    // The password the user has now, in clear; never logged. A change of one's own password
    // or login is made only when it matches.
    std::string current_password;
    // Whether the profile key was present (an empty text then clears the stored value).
    // Name, login and password have no flag: empty means not given.
    bool has_avatar = false;
    bool has_position = false;
    bool has_phone = false;
    bool has_email = false;
    bool has_bio = false;
    bool has_birth_date = false;
    bool has_gender = false;
    bool has_digital_footprint = false;

    Command() = default;
    Command(Action action, int64_t id, std::string_view name, std::string_view avatar,
            std::string_view login, std::string_view password);

    // "action" always; "id" when not 0; name, login, password, current_password when not
    // empty; a profile text when its flag is set or it is not empty ("" written then).
    std::string Serialize() const;
    // "action" is required (type error 304 when the value under the name is not an object,
    // out-of-range error 403 when missing).
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::USER_UPDATE_REQUEST
