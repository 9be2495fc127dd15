#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Administration API requests on groups. Each record is one flat JSON object, written by hand in
// the fixed order of its key constants and read in that same order (see api/BodyReader.h).
// Passwords are read from requests but never written: no text the server produces carries one.

namespace API::CREATE_GROUP {

inline constexpr std::string_view PARENT_ID = "parent_id";
inline constexpr std::string_view NAME = "name";
inline constexpr std::string_view TAG = "tag";
inline constexpr std::string_view PASSWORD = "password";
inline constexpr std::string_view LIMITED = "limited";
inline constexpr std::string_view GUID = "guid";
inline constexpr std::string_view OWNER_ID = "owner_id";

struct Command {
    int64_t parent_id = 0;
    std::string name;
    std::string tag;
    std::string password;  // write-only: read from the body, never written or logged
    bool limited = false;
    std::string guid;
    int64_t owner_id = 0;

    Command() = default;
    Command(int64_t parent_id, std::string_view name, std::string_view tag,
            std::string_view password, bool limited, std::string_view guid, int64_t owner_id);

    // {"parent_id":..,"name":..,"tag":..,"limited":0|1,"guid":..,"owner_id":..}, every member
    // but the password, unset ones included.
    std::string Serialize() const;
    // False (and one logged line) for text that is not JSON; true otherwise, reading the known
    // keys of an object. A wrongly typed or out-of-range value throws the library's type error.
    bool Parse(std::string_view body);

    bool operator==(const Command&) const = default;
};

}  // namespace API::CREATE_GROUP

namespace API::EDIT_GROUP {

inline constexpr std::string_view ID = "id";
inline constexpr std::string_view PARENT_ID = "parent_id";
inline constexpr std::string_view NAME = "name";
inline constexpr std::string_view TAG = "tag";
inline constexpr std::string_view PASSWORD = "password";
inline constexpr std::string_view LIMITED = "limited";
inline constexpr std::string_view GUID = "guid";
inline constexpr std::string_view OWNER_ID = "owner_id";

struct Command {
    int64_t id = -1;         // -1: not given
    int64_t parent_id = -1;  // -1: not given
    std::string name;
    std::string tag;
    std::string password;  // write-only
    bool limited = false;
    std::string guid;
    int64_t owner_id = 0;

    Command() = default;
    Command(int64_t id, int64_t parent_id, std::string_view name, std::string_view tag,
            std::string_view password, bool limited, std::string_view guid, int64_t owner_id);

    // As CREATE_GROUP, with "id" first.
    std::string Serialize() const;
    bool Parse(std::string_view body);

    bool operator==(const Command&) const = default;
};

}  // namespace API::EDIT_GROUP

namespace API::DELETE_GROUP {

inline constexpr std::string_view ID = "id";

struct Command {
    int64_t id = -1;  // -1: not given

    Command() = default;
    explicit Command(int64_t id) : id(id) {}

    // {"id":..}
    std::string Serialize() const;
    bool Parse(std::string_view body);

    bool operator==(const Command&) const = default;
};

}  // namespace API::DELETE_GROUP
