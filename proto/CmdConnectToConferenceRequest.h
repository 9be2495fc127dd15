#pragma once

#include <string>
#include <string_view>

#include "proto/CommandType.h"

// "connect_to_conference_request": a client joins the conference with the given tag.
namespace Proto::CONNECT_TO_CONFERENCE_REQUEST {

inline constexpr std::string_view TAG = "tag";
inline constexpr std::string_view JOIN_TOKEN = "join_token";
inline constexpr std::string_view CONNECT_MEMBERS = "connect_members";
inline constexpr std::string_view HAS_CAMERA = "has_camera";
inline constexpr std::string_view HAS_MICROPHONE = "has_microphone";
inline constexpr std::string_view HAS_DEMONSTRATION = "has_demonstration";

struct Command {
    std::string tag;
    std::string join_token;        // from a partner integration's join link; empty when direct
    bool connect_members = false;  // invite the members who are not in the conference
    bool has_camera = false;
    bool has_microphone = false;
    bool has_demonstration = false;

    Command() = default;
    explicit Command(std::string_view tag) : tag(tag) {}
    // Note the order: the join token comes last.
    Command(std::string_view tag, bool connect_members, bool has_camera, bool has_microphone,
            bool has_demonstration, std::string_view join_token)
        : tag(tag),
          join_token(join_token),
          connect_members(connect_members),
          has_camera(has_camera),
          has_microphone(has_microphone),
          has_demonstration(has_demonstration) {}

    // "tag" always; "join_token" when not empty; each flag as 1 only when set.
    std::string Serialize() const;
    // False after a logged JSON syntax error; other faults throw (proto/JsonReader.h). Flags
    // are 8-bit numbers (256 is clear). A value under the name that is not an object reads
    // nothing.
    bool Parse(std::string_view frame);

    bool operator==(const Command&) const = default;
};

}  // namespace Proto::CONNECT_TO_CONFERENCE_REQUEST
