#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "want_speak": a member asks to speak or raises or lowers the hand; the server passes the
// speak request on to the conference's founder, presenters and moderators.
namespace Proto::WANT_SPEAK {

inline constexpr std::string_view USER_ID = "user_id";
inline constexpr std::string_view USER_NAME = "user_name";
inline constexpr std::string_view IS_SPEAK = "is_speak";
inline constexpr std::string_view RAISED_HAND = "raised_hand";

struct Command {
    int64_t user_id = 0;  // filled by the server when it passes the request on
    std::string user_name;
    bool is_speak = false;
    bool raised_hand_given = false;  // the frame carried "raised_hand"; no key of its own
    bool raised_hand = false;

    Command() = default;
    Command(int64_t user_id, std::string_view user_name, bool is_speak)
        : user_id(user_id), user_name(user_name), is_speak(is_speak) {}

    // "user_id", "user_name", "is_speak" (1 or 0) always; "raised_hand" (1 or 0) only when
    // raised_hand_given.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h). A value
    // under the name that is not an object reads nothing.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::WANT_SPEAK
