#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/Group.h"

// Administration API requests on users, under the conventions of api/GroupRecords.h: one flat
// JSON object in the fixed order of the key constants, every member written (unset ones too)
// except the password, which is read but never written.

namespace API::CREATE_USER {

inline constexpr std::string_view GROUP_ID = "group_id";
inline constexpr std::string_view NAME = "name";
inline constexpr std::string_view LOGIN = "login";
inline constexpr std::string_view PASSWORD = "password";
inline constexpr std::string_view NUMBER = "number";
inline constexpr std::string_view TIME_LIMIT = "time_limit";
inline constexpr std::string_view ALLOW_CREATE_CONFERENCE = "allow_create_conference";
inline constexpr std::string_view USE_ONLY_TCP = "use_only_tcp";
inline constexpr std::string_view USE_CONSOLIDATOR = "use_consolidator";
inline constexpr std::string_view GUID = "guid";

struct Command {
    int64_t group_id = 0;
    std::string name;
    std::string login;
    std::string password;  // write-only
    uint32_t number = 0;
    uint64_t time_limit = 0;
    bool allow_create_conference = false;
    bool use_only_tcp = false;
    bool use_consolidator = false;
    std::string guid;

    Command() = default;
    Command(int64_t group_id, std::string_view name, std::string_view login,
            std::string_view password, uint32_t number, uint64_t time_limit,
            bool allow_create_conference, bool use_only_tcp, bool use_consolidator,
            std::string_view guid);

    std::string Serialize() const;
    // False (one logged line) for text that is not JSON; a wrongly typed value throws.
    bool Parse(std::string_view body);

    bool operator==(const Command&) const = default;
};

}  // namespace API::CREATE_USER

namespace API::EDIT_USER {

inline constexpr std::string_view ID = "id";
inline constexpr std::string_view NAME = "name";
inline constexpr std::string_view LOGIN = "login";
inline constexpr std::string_view PASSWORD = "password";
inline constexpr std::string_view NUMBER = "number";
inline constexpr std::string_view GROUPS = "groups";
inline constexpr std::string_view TIME_LIMIT = "time_limit";
inline constexpr std::string_view ALLOW_CREATE_CONFERENCE = "allow_create_conference";
inline constexpr std::string_view USE_ONLY_TCP = "use_only_tcp";
inline constexpr std::string_view USE_CONSOLIDATOR = "use_consolidator";
inline constexpr std::string_view GUID = "guid";

struct Command {
    int64_t id = -1;  // -1: not given
    std::string name;
    std::string login;
    std::string password;           // write-only
    uint32_t number = 0xFFFFFFFFu;  // all ones: not given
    std::vector<Proto::Group> groups;
    uint64_t time_limit = 0;
    bool allow_create_conference = false;
    bool use_only_tcp = false;
    bool use_consolidator = false;
    std::string guid;

    Command() = default;
    Command(int64_t id, std::string_view name, std::string_view login, std::string_view password,
            uint32_t number, const std::vector<Proto::Group>& groups, uint64_t time_limit,
            bool allow_create_conference, bool use_only_tcp, bool use_consolidator,
            std::string_view guid);

    // "groups" is left out when the list is empty; each group is written without its password.
    std::string Serialize() const;
    // "groups": each element must be an object holding "id" (type error / std::out_of_range
    // otherwise); read groups are appended, so a second body adds to the first body's list.
    bool Parse(std::string_view body);

    bool operator==(const Command&) const = default;
};

}  // namespace API::EDIT_USER

namespace API::DELETE_USER {

inline constexpr std::string_view LOGIN = "login";

struct Command {
    std::string login;

    Command() = default;
    explicit Command(std::string_view login) : login(login) {}

    std::string Serialize() const;
    bool Parse(std::string_view body);

    bool operator==(const Command&) const = default;
};

}  // namespace API::DELETE_USER

namespace API::REDIRECT_USER {

inline constexpr std::string_view LOGIN = "login";
inline constexpr std::string_view URL = "url";

struct Command {
    std::string login;
    std::string url;

    Command() = default;
    Command(std::string_view login, std::string_view url) : login(login), url(url) {}

    std::string Serialize() const;
    bool Parse(std::string_view body);

    bool operator==(const Command&) const = default;
};

}  // namespace API::REDIRECT_USER

namespace API::REGISTER_USER {

inline constexpr std::string_view NAME = "name";
inline constexpr std::string_view LOGIN = "login";
inline constexpr std::string_view PASSWORD = "password";
inline constexpr std::string_view CAPTCHA = "captcha";

struct Command {
    std::string name;
    std::string login;
    std::string password;  // write-only
    std::string captcha;

    Command() = default;
    Command(std::string_view name, std::string_view login, std::string_view password,
            std::string_view captcha)
        : name(name), login(login), password(password), captcha(captcha) {}

    // {"name":..,"login":..,"captcha":..}
    std::string Serialize() const;
    bool Parse(std::string_view body);

    bool operator==(const Command&) const = default;
};

}  // namespace API::REGISTER_USER
